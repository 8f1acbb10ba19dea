/*
 * Puts together the program's download service: links are checked by the download URL policy,
 * finished files go to the asset library's import queue, and the settings are filled before the
 * runner takes them over.
 */
#include "download/jobs/program_service.hpp"

#include "assets/asset_library.hpp"
#include "download/jobs/job_runner.hpp"

namespace kavro::download {

DownloadService program_download_service() {
  DownloadService service;
  service.check_url = [](std::string_view link) { return validate_download_url(link); };
  auto settings = std::make_shared<RunnerSettings>();
  settings->store = service.store;
  settings->import = [](std::filesystem::path path, std::string source) {
    assets::enqueue_asset_import(std::move(path), std::move(source));
  };
  service.runner = make_job_runner(std::move(settings));
  return service;
}

} // namespace kavro::download
