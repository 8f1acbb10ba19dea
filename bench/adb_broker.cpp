// Short adb commands per second through the broker and the real adb server, against simulated
// phones: one phone (every command waits for the one before it) and sixteen (commands spread over
// phones and shards). It binds the private server's port 5038, so it runs only in a network
// namespace of its own: scripts/netns-run build/<preset>/bench/bench_adb_broker
#include "adb/runner.hpp"
#include "adb/supervision.hpp"
#include "adb/transport_registry.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "peers/phonesim/adb_host.hpp"
#include "peers/phonesim/phonesim.hpp"
#include "support/packaged_adb_folder.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using kavro::adb::AdbResult;

constexpr int kMaxPhones = 16;
constexpr int kBatch = 64;

template <class T> T run_to_end(kavro::async::Runtime& runtime, asio::awaitable<T> work) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(runtime.executor(), std::move(work), [&](std::exception_ptr error, T value) {
    if (error) {
      done.set_exception(error);
    } else {
      done.set_value(std::move(value));
    }
  });
  return result.get();
}

// The private server and sixteen phones, set up once for every run of the benchmark.
struct Setup {
  kavro::async::Runtime runtime{kavro::async::RuntimeOptions{.threads = 4}};
  stdfs::path folder;
  stdfs::path adb;
  kavro::adb::PackagedAdbEndpointSlot endpoint;
  kavro::adb::PrivateAdbLock lock;
  kavro::adb::AdbCommandBroker broker{64};
  std::vector<std::unique_ptr<kavro::phonesim::Device>> phones;
  std::vector<std::string> serials;
  std::string error;

  Setup() {
    auto made = kavro::testing::make_packaged_adb_folder();
    folder = made.folder;
    adb = made.adb;
    if (!made.error.empty()) {
      error = made.error;
      return;
    }
    if (auto set = kavro::adb::initialize_packaged_adb_endpoint(folder / "adb", adb, endpoint);
        !set) {
      error = set.error().message;
      return;
    }
    auto started =
        run_to_end(runtime, kavro::adb::ensure_private_adb_server(
                                *endpoint.get(), lock, kavro::adb::SupervisionOptions{}));
    if (!started) {
      error = started.error().message;
      return;
    }
    for (int i = 0; i < kMaxPhones; ++i) {
      auto phone = kavro::phonesim::Device::start();
      if (!phone) {
        error = phone.error().message;
        return;
      }
      auto serial = (*phone)->register_emulator(kavro::adb::kPrivateServerPort);
      if (!serial ||
          !kavro::phonesim::wait_for_device_state(kavro::adb::kPrivateServerPort, *serial, "device",
                                                  10s) ||
          !kavro::adb::register_device_transport(*serial, kavro::adb::kPrivateServerPort)) {
        error = "a phone did not come up";
        return;
      }
      serials.push_back(*serial);
      phones.push_back(std::move(*phone));
    }
  }

  ~Setup() {
    phones.clear();
    std::error_code ignored;
    if (!folder.empty())
      stdfs::remove_all(folder, ignored);
  }
};

Setup& setup() {
  static Setup* const instance = new Setup();
  return *instance;
}

asio::awaitable<int> failures_of(std::vector<kavro::async::Task<AdbResult<std::string>>>& runs) {
  int failures = 0;
  for (auto& one : runs) {
    auto joined = co_await one.join();
    if (!joined || !*joined)
      ++failures;
  }
  co_return failures;
}

void BM_adb_commands_through_broker(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto phones = static_cast<std::size_t>(state.range(0));
  const kavro::adb::AdbClient client{s.adb, 10s};
  int failures = 0;
  for (auto _ : state) {
    std::vector<kavro::async::Task<AdbResult<std::string>>> runs;
    runs.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      runs.push_back(kavro::async::spawn(
          s.runtime, kavro::adb::run_adb_for_serial(s.broker, s.endpoint.get(), client,
                                                    s.serials[static_cast<std::size_t>(i) % phones],
                                                    {"shell", "echo", "ok"})));
    }
    failures += run_to_end(s.runtime, failures_of(runs));
  }
  if (failures > 0)
    state.SkipWithError("some commands failed");
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["commands/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_adb_commands_through_broker)
    ->ArgName("phones")
    ->Arg(1)
    ->Arg(kMaxPhones)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
