#pragma once

// What a benchmark runs beside its measurement to show that the host's paths never wait for the
// stores' files: four direct downloads of the media origin through the job runner on the
// process's runtime, round after round, each recording its progress into a state file of 200
// jobs; and an encoder adaptation whose cache file is rewritten all along (an acceptance and an
// invalidation of a phone of its own, each a save of the cache, every few milliseconds). It
// needs the test addresses of a network namespace of its own (scripts/netns-run) and the packaged
// FFmpeg of the build. The downloads can also be made by curl instead, the same bytes from the same
// origin into the same folder: what the machine feels of such a load whatever program makes it.

#include "core/async/runtime.hpp"
#include "core/async/stop.hpp"
#include "core/async/task.hpp"
#include "core/clock.hpp"
#include "download/jobs/job_runner.hpp"
#include "host/capture/encoder_adaptation.hpp"
#include "origin_downloads.hpp"
#include "run_to_end.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kavro::bench {

class BackgroundLoad {
public:
  // Who downloads: the program's job runner, or curl in a process of its own.
  enum class Downloader { program, curl };

  static constexpr int kDownloads = 4;
  static constexpr std::uint64_t kDownloadBytes = 256ULL << 20;
  // With the lanes' own jobs, the state file holds 200.
  static constexpr int kOtherJobs = 196;
  static constexpr auto kCacheRoundPause = std::chrono::milliseconds(5);

  // `adaptation` reads `clock`, which the load moves on to close its own phone's windows. curl
  // keeps each of its downloads to `curl_lane_rate` bytes a second, unless that is 0.
  BackgroundLoad(host::EncoderAdaptationCache& adaptation, ManualClock& clock,
                 Downloader downloader = Downloader::program, std::uint64_t curl_lane_rate = 0)
      : adaptation_(adaptation), clock_(clock), downloader_(downloader),
        curl_lane_rate_(curl_lane_rate) {}
  BackgroundLoad(const BackgroundLoad&) = delete;
  BackgroundLoad& operator=(const BackgroundLoad&) = delete;
  ~BackgroundLoad() { stop(); }

  // Starts both; the error text, empty once they run.
  std::string start() {
    if (auto error = start_origin(); !error.empty())
      return error;
    running_ = true;
    started_ = std::chrono::steady_clock::now();
    for (int lane = 0; lane < kDownloads; ++lane)
      lanes_.push_back(async::spawn(downloader_ == Downloader::program
                                        ? download_round_after_round(lane)
                                        : curl_round_after_round(lane)));
    rewriter_ = std::thread([this] { rewrite_cache(); });
    return {};
  }

  // Ends the downloads where they are and waits for the last state write, so nothing is left
  // writing into the folders that go with the load.
  void stop() {
    running_ = false;
    for (auto& lane : lanes_) {
      lane.abort();
      static_cast<void>(run_to_end(lane.join()));
    }
    lanes_.clear();
    if (origin_ && origin_->store) {
      static_cast<void>(
          run_to_end(origin_->store->update([](download::DownloadState& state) -> Status {
            download::store_download_state(state);
            return {};
          })));
    }
    if (rewriter_.joinable())
      rewriter_.join();
  }

  std::uint64_t downloads_done() const { return downloads_done_; }
  // The MiB a second of the downloads done, from the start to the end of the last one; 0 before
  // the first has ended.
  double mib_per_second() const {
    const std::chrono::duration<double> took =
        std::chrono::steady_clock::time_point(last_done_.load()) - started_;
    return downloads_done_ == 0 || took.count() <= 0
               ? 0
               : static_cast<double>(downloads_done_ * (kDownloadBytes >> 20)) / took.count();
  }
  std::uint64_t cache_rounds() const { return cache_rounds_; }

private:
  std::string start_origin() {
    origin_ = std::make_unique<OriginDownloads>(kOtherJobs, [](const std::filesystem::path& root) {
      if (!make_clip(root / "clip.mp4"))
        return Result<std::string>(fail("the packaged FFmpeg made no clip"));
      return Result<std::string>(R"([{"path":"/load.mp4","generate":{"prefix":"clip.mp4","size":)" +
                                 std::to_string(kDownloadBytes) + "}}]");
    });
    return origin_->error;
  }

  // One lane: a download to its end, its job and file gone again, and the next one.
  boost::asio::awaitable<void> download_round_after_round(int lane) {
    const std::string name = "load-" + std::to_string(lane) + ".mp4";
    while (running_) {
      const download::Job job = origin_->job_for(origin_->base + "/load.mp4", name);
      std::optional<async::JobGuard> task;
      download::DownloadStateStore& store = *origin_->store;
      static_cast<void>(store.with([&](download::DownloadState& state) -> Status {
        state.snapshot->jobs.push_back(job);
        if (auto added = state.running_jobs->add(job.id))
          task.emplace(std::move(*added));
        download::store_download_state(state);
        return {};
      }));
      if (!task)
        co_return;
      co_await download::run_download_job(std::move(*task), origin_->settings);
      static_cast<void>(store.with([&](download::DownloadState& state) -> Status {
        std::erase_if(state.snapshot->jobs,
                      [&](const download::Job& stored) { return stored.id == job.id; });
        download::store_download_state(state);
        return {};
      }));
      std::error_code ignored;
      std::filesystem::remove(job.path, ignored);
      count_done();
    }
  }

  // One lane of curl: a download to its end into the same folder, its file gone again, and the
  // next one. curl runs on the blocking pool, so a stop waits for the download under way.
  boost::asio::awaitable<void> curl_round_after_round(int lane) {
    const std::filesystem::path file = origin_->temp / "videos" / ("curl-" + std::to_string(lane));
    std::vector<std::string> args{"-s", "-o", file.string(), origin_->base + "/load.mp4"};
    if (curl_lane_rate_ != 0)
      args.insert(args.begin(), {"--limit-rate", std::to_string(curl_lane_rate_)});
    while (running_) {
      const bool fetched =
          co_await async::run_blocking([&] { return run_quietly("/usr/bin/curl", args); });
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      if (!fetched)
        co_return;
      count_done();
    }
  }

  void count_done() {
    last_done_ = std::chrono::steady_clock::now().time_since_epoch();
    ++downloads_done_;
  }

  // Acceptance of the load's phone (two verifying windows at 5 fps over a baseline of 0), then
  // the failure of the accepted encoder, which invalidates the entry again: two cache saves.
  void rewrite_cache() {
    const std::string phone = "load-phone";
    const std::vector<mirror::VideoEncoderInfo> encoders{{"load.encoder", "hardware"}};
    while (running_) {
      static_cast<void>(adaptation_.forget(phone));
      static_cast<void>(adaptation_.claim_owner(phone));
      static_cast<void>(
          adaptation_.discover(phone, "ro.serialno=LOAD|ro.product.device=load", encoders));
      for (int window = 0; window < 2; ++window) {
        static_cast<void>(adaptation_.observe(phone));
        static_cast<void>(adaptation_.observe(phone));
        for (int frame = 0; frame < 10; ++frame)
          static_cast<void>(adaptation_.record_frame(phone));
        clock_.advance(std::chrono::seconds(2));
      }
      static_cast<void>(adaptation_.observe(phone));
      static_cast<void>(adaptation_.report_capture_failure(phone, "load"));
      ++cache_rounds_;
      std::this_thread::sleep_for(kCacheRoundPause);
    }
    static_cast<void>(adaptation_.forget(phone));
  }

  host::EncoderAdaptationCache& adaptation_;
  ManualClock& clock_;
  Downloader downloader_;
  std::uint64_t curl_lane_rate_;
  std::unique_ptr<OriginDownloads> origin_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<std::chrono::steady_clock::duration> last_done_{};
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> downloads_done_{0};
  std::atomic<std::uint64_t> cache_rounds_{0};
  std::vector<async::AbortOnDrop<void>> lanes_;
  std::thread rewriter_;
};

} // namespace kavro::bench
