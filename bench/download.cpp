// The downloader against the media origin on the public test address, run once in a network
// namespace of its own (scripts/netns-run build/bench/bench/bench_download):
// - direct_1gib/stream: one 1 GiB direct download through the whole job runner (request,
//   streaming into the part file, fsync, probe, placement) with 200 jobs in the state file,
//   against direct_1gib/curl: `curl -s -o` of the same resource into the same folder and an
//   fsync. Goal: at least 90% of curl's MB/s.
// - hls_300/merge: a finished playlist of 300 one-second segments fetched and remuxed to MP4 by
//   the merge way, against hls_300/ffmpeg: the packaged FFmpeg's `-i URL -c copy`. Goal: at most
//   1.5 times FFmpeg's time.
#include "bench_main.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "download/jobs/job_runner.hpp"
#include "origin_downloads.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace kavro;
using namespace kavro::download;
using kavro::bench::packaged_ffmpeg;
using kavro::bench::run_quietly;

constexpr std::uint64_t kDirectBytes = 1ULL << 30;
constexpr int kSegments = 300;
constexpr int kOtherJobs = 199;

bool fsync_file(const stdfs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// The origin with a 1 GiB MP4 made on the fly (a short clip and a zero "free" box) and a
// playlist of 300 one-second segments; a download state with 200 jobs; a runner on them.
struct Bench : kavro::bench::OriginDownloads {
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 2}};

  Bench() : OriginDownloads(kOtherJobs, make_files) {}

  static Result<std::string> make_files(const stdfs::path& root) {
    stdfs::create_directories(root / "hls");
    if (!kavro::bench::make_clip(root / "clip.mp4") ||
        !run_quietly(packaged_ffmpeg(),
                     {"-f", "lavfi", "-i",
                      "testsrc=duration=" + std::to_string(kSegments) + ":size=64x48:rate=10",
                      "-c:v", "libopenh264", "-g", "10", "-f", "hls", "-hls_time", "1",
                      "-hls_playlist_type", "vod", "-hls_segment_filename",
                      (root / "hls/seg%d.ts").string(), (root / "hls/index.m3u8").string()}))
      return fail("the packaged FFmpeg made no fixtures");
    return R"([{"path":"/big.mp4","generate":{"prefix":"clip.mp4","size":)" +
           std::to_string(kDirectBytes) + "}}]";
  }

  // Runs one job to its end; its final state and error.
  std::string run(Job job) {
    std::optional<async::JobGuard> task;
    const Status added = store->with([&](DownloadState& state) -> Status {
      state.snapshot->jobs.push_back(job);
      auto registered = state.running_jobs->add(job.id);
      if (!registered)
        return fail("the job's task is registered already");
      task.emplace(std::move(*registered));
      store_download_state(state);
      return {};
    });
    if (!added)
      return added.error().message;
    std::promise<void> done;
    asio::co_spawn(runtime.executor(), run_download_job(std::move(*task), settings),
                   [&done](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    auto ended = store->with([&](DownloadState& state) -> Result<std::string> {
      std::string outcome;
      std::erase_if(state.snapshot->jobs, [&](const Job& stored) {
        if (stored.id != job.id)
          return false;
        outcome = stored.state + " " + stored.error.value_or("");
        return true;
      });
      store_download_state(state);
      return outcome;
    });
    return ended ? *ended : ended.error().message;
  }
};

// Destroyed at exit, so the origin goes with the run.
Bench& bench() {
  static Bench shared;
  return shared;
}

// Times `once(bench)` per iteration (it answers what went wrong, or nothing); the file it made,
// `name` in the save folder, is removed outside the timing.
template <class Once> void measure(benchmark::State& state, const std::string& name, Once once) {
  Bench& b = bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  for (auto _ : state) {
    const std::string failure = once(b, b.temp / "videos" / name);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.PauseTiming();
    stdfs::remove(b.temp / "videos" / name);
    state.ResumeTiming();
  }
}

std::string completed_or_outcome(const std::string& outcome) {
  return outcome.starts_with("COMPLETED") ? std::string() : outcome;
}

void direct_stream(benchmark::State& state) {
  measure(state, "stream.mp4", [](Bench& b, const stdfs::path&) {
    return completed_or_outcome(b.run(b.job_for(b.base + "/big.mp4", "stream.mp4")));
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDirectBytes));
}

void direct_curl(benchmark::State& state) {
  measure(state, "curl.mp4", [](Bench& b, const stdfs::path& file) {
    const bool fetched =
        run_quietly("/usr/bin/curl", {"-s", "-o", file.string(), b.base + "/big.mp4"});
    return fetched && fsync_file(file) ? std::string() : std::string("curl failed");
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDirectBytes));
}

void hls_merge(benchmark::State& state) {
  measure(state, "hls.mp4", [](Bench& b, const stdfs::path&) {
    Job job = b.job_for(b.base + "/hls/index.m3u8", "hls.mp4");
    job.hls = true;
    return completed_or_outcome(b.run(std::move(job)));
  });
}

void hls_ffmpeg(benchmark::State& state) {
  measure(state, "ffmpeg.mp4", [](Bench& b, const stdfs::path& file) {
    const bool copied = run_quietly(
        packaged_ffmpeg(), {"-y", "-i", b.base + "/hls/index.m3u8", "-c", "copy", file.string()});
    return copied ? std::string() : std::string("ffmpeg failed");
  });
}

BENCHMARK(direct_stream)->Name("direct_1gib/stream")->Iterations(1)->UseRealTime();
BENCHMARK(direct_curl)->Name("direct_1gib/curl")->Iterations(1)->UseRealTime();
BENCHMARK(hls_merge)->Name("hls_300/merge")->Iterations(1)->UseRealTime();
BENCHMARK(hls_ffmpeg)->Name("hls_300/ffmpeg")->Iterations(1)->UseRealTime();

} // namespace

KAVRO_BENCHMARK_MAIN()
