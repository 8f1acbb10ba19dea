/*
 * Wires the downloader's shared parts together. The constructor builds the default runner and
 * resolver around pointers to the service's own members, unless the settings bring their own.
 * Those pointers fix the object in place and make the member order matter: runner and resolve are
 * declared last, so they are destroyed before what they point to.
 */
#include "download/download_service.hpp"

#include "download/net/media_request.hpp"

#include <memory>
#include <utility>

namespace kavro::download {

DownloadServiceSettings program_download_settings(const shell::RuntimeRootSlot& root_slot,
                                                  const shell::PathPolicySettings& policy,
                                                  ImportQueue import) {
  DownloadServiceSettings settings;
  // Keeps the addresses, so the root slot and the policy must outlive the service built from these
  // settings.
  settings.file = DownloadStateFile{&root_slot, &policy};
  settings.check_url = [](std::string_view link) { return validate_download_url(link); };
  settings.import = std::move(import);
  return settings;
}

DownloadService::DownloadService(DownloadServiceSettings settings)
    : store(settings.file, running_jobs, std::move(settings.pool)),
      check_url(std::move(settings.check_url)), control(settings.control),
      runner(std::move(settings.runner)), resolve(std::move(settings.resolve)) {
  // The import queue is handed over only here; a runner from the settings does not receive it.
  if (!runner) {
    auto downloads = std::make_shared<RunnerSettings>(std::move(settings.downloads));
    downloads->store = &store;
    downloads->network.registry = &request_headers;
    downloads->merge_gate = &merge_gate;
    downloads->import = std::move(settings.import);
    runner = make_job_runner(std::move(downloads));
  }
  if (!resolve) {
    auto resolver = std::make_shared<ResolverSettings>(std::move(settings.resolver));
    resolver->network.registry = &request_headers;
    resolver->extractor.verified = &extractor_folders;
    resolver->extractor.root_slot = settings.file.root_slot;
    resolver->cache = &cache;
    resolver->root_slot = settings.file.root_slot;
    // Capturing the shared pointer keeps the resolver settings alive as long as this function
    // object or a copy of it.
    resolve = [resolver](std::string link) {
      return resolve_media_link(std::move(link), *resolver);
    };
  }
}

} // namespace kavro::download
