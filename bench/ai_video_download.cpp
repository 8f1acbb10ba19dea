// A finished video's download: one 512 MiB MP4 body from the provider peer on loopback through
// download_video_result (policy, pinned client, working file written as it arrives, fsync and
// rename), against a bare libcurl easy handle writing the same body to a file. Both report MB/s
// and the growth of the peak resident memory, which for the download must stay at a few read
// buffers. Run by hand from the build folder through scripts/netns-run.
#include "ai/video/detail/result_download.hpp"
#include "bench_main.hpp"
#include "core/async/runtime.hpp"
#include "core/text/base64.hpp"
#include "process_memory.hpp"
#include "provider_peer_process.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <csignal>
#include <cstdio>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr std::uint64_t kVideoBytes = 536'870'912;

// The provider peer answering GET /video.mp4 with an MP4 head and generated filler.
struct VideoPeer {
  // Builds the peer's route list as JSON. The head travels as base64 because it holds zero bytes,
  // and the filler is given as a size, so the video never has to be stored in the script.
  static std::string script() {
    // The length 12 is passed explicitly, since a plain C string would end at the first zero byte.
    // The literal is split after `\x18` because the `f` of `ftyp` is a hex digit and would
    // otherwise be read as part of the escape.
    const std::string head = kavro::text::encode_base64(std::string("\0\0\0\x18"
                                                                    "ftypmp42",
                                                                    12));
    return R"([{"method":"GET","path":"/video.mp4","repeat":true,)"
           R"("body_base64":")" +
           head + R"(","generate":)" + std::to_string(kVideoBytes) + "}]";
  }
  VideoPeer(const stdfs::path& folder, const std::string& port)
      : process(folder, script(), {"--listen", "127.0.0.1:" + port}) {}
  kavro::bench::ProviderPeerProcess process;
};

stdfs::path bench_folder() {
  static const stdfs::path folder = [] {
    stdfs::path made = stdfs::temp_directory_path() / "kavro-bench-ai-video-download";
    stdfs::create_directories(made);
    return made;
  }();
  return folder;
}

using kavro::bench::status_kib;

// Call it right after the timed loop, with the value `reset_peak_kib` gave: the difference to the
// current peak is the growth. The file is removed so that the two benchmarks don't hold 512 MiB
// each on the disk, and a failed removal is ignored.
void finish(benchmark::State& state, long resident_before, const stdfs::path& file) {
  state.counters["peak_rss_growth_kib"] =
      static_cast<double>(status_kib("VmHWM") - resident_before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVideoBytes));
  std::error_code ignored;
  stdfs::remove(file, ignored);
}

// `source` and `destination` are owned by the coroutine frame, while `targets` is borrowed. The
// caller keeps it alive by waiting for the result.
asio::awaitable<kavro::Status> download_once(std::string source, stdfs::path destination,
                                             kavro::ai::VideoTargetLocks& targets,
                                             kavro::ai::TransportSettings settings) {
  co_return co_await kavro::ai::download_video_result(
      {*kavro::url::Url::parse(source), std::nullopt, std::move(destination), {true, false}},
      targets, settings);
}

void download_512mib(benchmark::State& state) {
  VideoPeer peer(bench_folder(), "18091");
  kavro::async::Runtime runtime({.threads = 1, .blocking_threads = 1});
  kavro::ai::TransportSettings settings;
  // Bounds the whole transfer, so a stalled peer ends in an error instead of hanging the
  // benchmark.
  settings.total_timeout = std::chrono::minutes(5);
  const stdfs::path destination = bench_folder() / "scene.mp4";
  kavro::ai::VideoTargetLocks targets;
  long before = 0;
  for (auto _ : state) {
    before = kavro::bench::reset_peak_kib();
    std::promise<kavro::Status> done;
    asio::co_spawn(
        runtime.executor(),
        download_once("http://127.0.0.1:18091/video.mp4", destination, targets, settings),
        [&](std::exception_ptr, kavro::Status stored) { done.set_value(std::move(stored)); });
    // Waits for the runtime's thread to hand over the status. A failed download marks the run as
    // an error with its message.
    if (auto stored = done.get_future().get(); !stored)
      state.SkipWithError(stored.error().message.c_str());
  }
  finish(state, before, destination);
  runtime.shutdown();
}
// Real time is needed for the MB/s, because the benchmark thread only waits while the runtime does
// the work.
BENCHMARK(download_512mib)
    ->Name("video_download/512MiB")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// `fwrite` returns the number of items, so it is multiplied by `size` to give libcurl bytes. On a
// full disk the result is smaller than what was offered, and libcurl stops with a write error that
// the caller reports.
std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

// The baseline does the transfer on the benchmark thread itself, with its own port and file, so it
// shares nothing with the other run but the folder.
void bare_libcurl_512mib(benchmark::State& state) {
  VideoPeer peer(bench_folder(), "18092");
  const stdfs::path destination = bench_folder() / "bare.mp4";
  long before = 0;
  for (auto _ : state) {
    before = kavro::bench::reset_peak_kib();
    FILE* file = std::fopen(destination.c_str(), "wb");
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:18092/video.mp4");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_to_file);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    ::fsync(::fileno(file));
    std::fclose(file);
    // The code is a plain value and its text a static string, so both can still be used after the
    // handle is gone.
    if (code != CURLE_OK)
      state.SkipWithError(curl_easy_strerror(code));
  }
  finish(state, before, destination);
}
BENCHMARK(bare_libcurl_512mib)
    ->Name("video_download/bare_libcurl_512MiB")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

KAVRO_BENCHMARK_MAIN()
