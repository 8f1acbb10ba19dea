#include "download/download_service.hpp"

#include "download/net/media_request.hpp"

#include <memory>
#include <utility>

namespace kavro::download {

DownloadServiceSettings program_download_settings(const shell::RuntimeRootSlot& root_slot,
                                                  const shell::PathPolicySettings& policy,
                                                  ImportQueue import) {
  DownloadServiceSettings settings;
  settings.file = DownloadStateFile{&root_slot, &policy};
  settings.check_url = [](std::string_view link) { return validate_download_url(link); };
  settings.import = std::move(import);
  return settings;
}

DownloadService::DownloadService(DownloadServiceSettings settings)
    : store(settings.file, running_jobs, std::move(settings.pool)),
      resolve_context{cache, request_headers, extractor_folders, *settings.file.root_slot},
      check_url(std::move(settings.check_url)), control(settings.control),
      runner(std::move(settings.runner)), resolve(std::move(settings.resolve)) {
  if (!runner) {
    auto downloads = std::make_shared<RunnerSettings>(std::move(settings.downloads));
    downloads->import = std::move(settings.import);
    runner = make_job_runner(media_context, std::move(downloads));
  }
  if (!resolve) {
    auto resolver = std::make_shared<const ResolverSettings>(std::move(settings.resolver));
    resolve = [&context = resolve_context, resolver](std::string link) {
      return resolve_media_link(std::move(link), context, *resolver);
    };
  }
}

} // namespace kavro::download
