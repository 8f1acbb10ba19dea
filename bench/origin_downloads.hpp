#pragma once

// The downloader's job runner against the media origin on the public test address, with a state
// file that holds finished jobs beside the ones run: what the download benchmark measures and
// what the background load keeps busy. It needs the test addresses of a network namespace of its
// own (scripts/netns-run) and the packaged FFmpeg of the build.

#include "core/process/run.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "download/download_service.hpp"
#include "download/jobs/job_runner.hpp"
#include "shell/path_policy.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/temp_folder.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavro::bench {

inline std::filesystem::path packaged_ffmpeg() {
  return kavro::testing::vendor_dir() / "ffmpeg/ffmpeg";
}

// Runs a program to its end with its output dropped; whether it succeeded.
inline bool run_quietly(const std::filesystem::path& program, std::vector<std::string> args) {
  process::Command command;
  command.program = program;
  command.args = std::move(args);
  command.stdout_mode = process::OutputMode::null;
  command.stderr_mode = process::ErrorOutputMode::null;
  const auto ran = process::run_blocking(std::move(command));
  return ran && ran->status.success();
}

// A short clip of the packaged FFmpeg at `file`, the start of the origin's generated media.
inline bool make_clip(const std::filesystem::path& file) {
  return run_quietly(packaged_ffmpeg(),
                     {"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10", "-c:v", "mpeg4",
                      file.string()});
}

struct OriginDownloads {
  // Puts the origin's files into its root folder and answers its routes (JSON text).
  using MakeFiles = std::function<Result<std::string>(const std::filesystem::path& root)>;

  OriginDownloads(int finished_jobs, const MakeFiles& make_files) {
    if (!kavro::testing::add_test_addresses()) {
      error = "needs a network namespace of its own (scripts/netns-run)";
      return;
    }
    const std::filesystem::path root = temp / "origin";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(temp / "videos");
    const auto routes = make_files(root);
    if (!routes) {
      error = routes.error().message;
      return;
    }
    std::ofstream(temp / "routes.json") << *routes;
    origin = std::make_unique<kavro::testing::PeerProcess>(
        std::vector<std::string>{
            (kavro::testing::binary_dir() / "tests/peers/media_origin").string(), "--listen",
            "5.6.7.8:0", "--root", root.string(), "--record", "/dev/null", "--routes",
            (temp / "routes.json").string()},
        1, temp / "origin.log");
    base = "http://5.6.7.8:" + origin->port();
    static_cast<void>(root_slot.set(temp / "root"));
    download::DownloadServiceSettings service_settings;
    service_settings.file = download::DownloadStateFile{&root_slot, &policy};
    service = std::make_unique<download::DownloadService>(std::move(service_settings));
    store = &service->store;
    settings = std::make_shared<download::RunnerSettings>();
    settings->store = store;
    settings->network.registry = &service->request_headers;
    settings->merge_gate = &service->merge_gate;
    settings->network.environment = [](const std::string&) { return std::nullopt; };
    settings->probe.inspect = [] {
      shell::FfmpegRuntimeStatus status;
      status.runnable = true;
      status.license_acceptable = true;
      status.executable = packaged_ffmpeg().string();
      return status;
    };
    settings->import = [](std::filesystem::path, std::string) {};
    const Status filled = store->with([&](download::DownloadState& state) -> Status {
      for (int i = 0; i < finished_jobs; ++i)
        state.snapshot->jobs.push_back(job_for(base + "/old" + std::to_string(i) + ".mp4",
                                               "old" + std::to_string(i) + ".mp4", "COMPLETED"));
      download::store_download_state(state);
      return {};
    });
    if (!filled)
      error = filled.error().message;
  }

  download::Job job_for(std::string url, const std::string& name,
                        std::string state = "WAITING") const {
    download::Job job;
    job.id = Uuid::new_v4().to_string();
    job.url = std::move(url);
    job.title = name;
    job.platform = "web";
    job.state = std::move(state);
    job.path = (temp / "videos" / name).string();
    job.createdAt = "2026-12-15T10:00:00+00:00";
    return job;
  }

  kavro::testing::TempFolder temp;
  std::unique_ptr<kavro::testing::PeerProcess> origin;
  shell::RuntimeRootSlot root_slot;
  shell::PathPolicySettings policy;
  std::unique_ptr<download::DownloadService> service;
  // The service's, once it is built.
  download::DownloadStateStore* store = nullptr;
  std::shared_ptr<download::RunnerSettings> settings;
  std::string base;
  std::string error;
};

} // namespace kavro::bench
