// A local touch on a stored control session: from the call of `local_pointer_event` to the
// moment the phone simulator's scrcpy server has decoded the 32 bytes, beside a bare
// `write_control_message` of the same message on the same session, so the difference is what
// the command adds (the device look-up, the state and generation checks, the locks). Reports
// the median and the 99th percentile of both. It binds the private server's port 5038, so it runs
// only in a network namespace of its own:
// scripts/netns-run build/<preset>/bench/bench_local_pointer_event
#include "adb/packaged_endpoint.hpp"
#include "bench_main.hpp"
#include "local/detail/pointer_events.hpp"
#include "local/local_context.hpp"
#include "mirror/control_messages.hpp"
#include "mirror/control_writes.hpp"
#include "percentile.hpp"
#include "private_server_phone.hpp"
#include "run_to_end.hpp"
#include "tests/local/local_context_fixture.hpp"
#include "tests/peers/phonesim/phonesim.hpp"
#include "tests/peers/phonesim/scrcpy_server.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kavro::bench::run_to_end;

constexpr const char* kBenchDeviceId = "bench-phone";
constexpr kavro::local::PointerEvent kMove{2, 360, 640, 720, 1280};

// The private server, one phone with its emulated server, mapped and online, and the local
// session started once by a first touch.
struct Setup : kavro::bench::ScrcpyPhone {
  Setup() {
    if (!error.empty())
      return;
    local.tool_paths().scrcpy_server = [this] { return kavro::Result<stdfs::path>(server_file); };
    if (auto mapped = local.devices().map().record_claimed_device(kBenchDeviceId, serial);
        !mapped) {
      error = mapped.error().message;
      return;
    }
    local.usb_states().record_change(serial, "device");
    if (auto first = touch(); !first)
      error = first.error().message;
  }

  kavro::Status touch() {
    return run_to_end(kavro::local::local_pointer_event(local, kBenchDeviceId, kMove));
  }

  kavro::Status bare_write() {
    return run_to_end([](std::string serial) -> asio::awaitable<kavro::Status> {
      auto session = co_await kavro::mirror::local_control_sessions().find(serial);
      if (!session)
        co_return kavro::fail("no stored session");
      const auto message = kavro::mirror::encode_touch_event(kMove.action, kMove.x, kMove.y,
                                                             kMove.width, kMove.height, 0xFFFF);
      auto writing = co_await session->lock.lock();
      auto written = co_await kavro::mirror::write_control_message(session->session, message);
      if (!written)
        co_return kavro::fail(written.error().text());
      co_return kavro::Status{};
    }(serial));
  }

  // The phone's map entry and tracked state; the touches find them here.
  const kavro::local::LocalContext local = kavro::local::testing::test_local_context();
};

Setup& setup() {
  static Setup* const instance = new Setup();
  return *instance;
}

// Times `send` from its call to the phone's decoding of the message it sent.
void measure_to_the_phone(benchmark::State& state, const std::function<kavro::Status()>& send) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  kavro::bench::LatencyRecord latencies(state);
  for (auto _ : state) {
    s.server->clear_record();
    const auto began = Clock::now();
    if (auto sent = send(); !sent) {
      state.SkipWithError(sent.error().message.c_str());
      return;
    }
    if (!s.server->wait_for([](const auto& record) { return !record.controls.empty(); },
                            kavro::bench::kSetupLimit)) {
      state.SkipWithError("the touch never reached the phone");
      return;
    }
    const auto decoded = s.server->record().controls.front().at;
    latencies.add(std::chrono::duration<double>(decoded - began).count());
  }
}

void BM_local_pointer_event(benchmark::State& state) {
  measure_to_the_phone(state, [] { return setup().touch(); });
}

void BM_bare_write_control_message(benchmark::State& state) {
  measure_to_the_phone(state, [] { return setup().bare_write(); });
}

BENCHMARK(BM_local_pointer_event)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_bare_write_control_message)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);

} // namespace

KAVRO_BENCHMARK_MAIN()
