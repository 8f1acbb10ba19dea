// The loopback H.264 stream's delay: from the moment an access unit is published on the phone's
// capture broadcast to the moment the front end's WebSocket client has received the whole
// message, for a delta of a typical size. Reports the median and the 99th percentile.
#include "bench_main.hpp"
#include "core/async/runtime.hpp"
#include "local/detail/loopback_stream.hpp"
#include "percentile.hpp"
#include "run_to_end.hpp"
#include "tests/local/loopback_fixture.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace testing = kavro::local::testing;
using Clock = std::chrono::steady_clock;

using kavro::bench::run_to_end;

// A delta of about what a phone's 720p stream sends per frame.
constexpr std::size_t kDeltaBytes = 24 * 1024;

struct Setup {
  testing::FedCapture capture;
  std::optional<kavro::local::LoopbackStream> stream;
  std::unique_ptr<testing::StreamClient> client;
  kavro::host::EncodedAccessUnit delta;
  std::string error;

  Setup() {
    testing::Bytes payload(kDeltaBytes, 0x5a);
    payload[0] = payload[1] = payload[2] = 0;
    payload[3] = 1;
    payload[4] = 0x41;
    delta = testing::stream_unit(std::move(payload), false);
    error = run_to_end([](Setup& s) -> asio::awaitable<std::string> {
      const std::optional<kavro::host::EncodedAccessUnit> cached = testing::stream_keyframe(1);
      co_await s.capture.install(cached);
      const std::string serial = testing::kStreamSerial;
      const kavro::local::LoopbackStreamSettings settings;
      auto opened =
          co_await kavro::local::open_local_h264_stream(s.capture.runtime, serial, settings);
      if (!opened)
        co_return opened.error().message;
      s.stream = std::move(*opened);
      const auto target = testing::target_of(s.stream->url);
      s.client = std::make_unique<testing::StreamClient>(co_await asio::this_coro::executor);
      if (co_await s.client->open(target.port, target.path) != 101)
        co_return std::string("the stream refused its client");
      // The cached keyframe, then a live one, so that the deltas are streamed.
      (void)co_await s.client->next();
      s.capture.send(testing::stream_keyframe(2));
      if ((co_await s.client->next()).bytes.empty())
        co_return std::string("the live keyframe did not arrive");
      co_return std::string();
    }(*this));
  }

  // Microseconds from the publication to the reception of one delta; negative on a failure.
  double one_delta() {
    return run_to_end([](Setup& s) -> asio::awaitable<double> {
      const auto published = Clock::now();
      s.capture.send(s.delta);
      const auto received = co_await s.client->next();
      if (received.bytes.size() != kDeltaBytes)
        co_return -1.0;
      co_return std::chrono::duration<double, std::micro>(Clock::now() - published).count();
    }(*this));
  }
};

Setup& setup() {
  static Setup* const instance = new Setup();
  return *instance;
}

void BM_loopback_unit_published_to_received(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  kavro::bench::LatencyRecord latencies(state);
  for (auto _ : state) {
    const double micros = s.one_delta();
    if (micros < 0) {
      state.SkipWithError("a delta did not arrive whole");
      return;
    }
    latencies.add(micros / 1e6);
  }
}

BENCHMARK(BM_loopback_unit_published_to_received)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

} // namespace

KAVRO_BENCHMARK_MAIN()
