// Short adb commands per second through the broker and the real adb server, against simulated
// phones: one phone (every command waits for the one before it) and sixteen (commands spread over
// phones and shards). Each iteration also runs the same commands as bare adb processes (spawned
// and awaited directly, one loop per phone), so `ratio_to_bare` shows what the broker and the
// process tree cost under the same load. It binds the private server's port 5038, so it runs only
// in a network namespace of its own: scripts/netns-run build/<preset>/bench/bench_adb_broker
#include "adb/adb_command.hpp"
#include "adb/runner.hpp"
#include "adb/supervision.hpp"
#include "adb/transport_registry.hpp"
#include "bench_main.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "private_server_phone.hpp"
#include "tests/peers/phonesim/adb_host.hpp"
#include "tests/peers/phonesim/phonesim.hpp"
#include "tests/support/test_private_adb.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <spawn.h>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using kavro::adb::AdbResult;

constexpr int kMaxPhones = 16;
constexpr int kBatch = 64;

using kavro::bench::run_to_end;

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
    error = kavro::bench::make_adb_folder(folder, adb);
    if (!error.empty())
      return;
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
                                                  kavro::bench::kSetupLimit) ||
          !kavro::testing::test_private_adb().transports().register_device_transport(
              *serial, kavro::adb::kPrivateServerPort)) {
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

const std::vector<std::string> kShortCommand = {"shell", "echo", "ok"};

// One phone's bare command line and environment, as the broker's runner would build them.
struct BareCommand {
  std::vector<std::string> argv;
  std::vector<std::string> environment;
};

std::optional<BareCommand> bare_command(const Setup& s, const std::string& serial) {
  auto command = kavro::adb::endpoint_adb_command(
      *s.endpoint.get(), kavro::testing::test_private_adb().transports(), s.adb, serial, {});
  if (!command)
    return std::nullopt;
  auto environment = command->environment.resolve();
  if (!environment)
    return std::nullopt;
  BareCommand bare{{command->program.string()}, std::move(*environment)};
  bare.argv.insert(bare.argv.end(), command->args.begin(), command->args.end());
  bare.argv.insert(bare.argv.end(), {"-s", serial});
  bare.argv.insert(bare.argv.end(), kShortCommand.begin(), kShortCommand.end());
  return bare;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// posix_spawn with stdin on /dev/null and both output streams on one pipe read to its end, then
// waitpid: what a program without a broker or a process tree would do.
bool run_bare(BareCommand& command) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  auto argv = pointers_to(command.argv);
  auto envp = pointers_to(command.environment);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  char buffer[4096];
  while (spawned == 0 && ::read(ends[0], buffer, sizeof buffer) > 0) {
  }
  ::close(ends[0]);
  if (spawned != 0)
    return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// kBatch commands, one loop per phone running its share one after another.
int run_bare_batch(std::vector<BareCommand>& commands) {
  std::vector<int> failures(commands.size(), 0);
  std::vector<std::thread> loops;
  for (std::size_t phone = 0; phone < commands.size(); ++phone) {
    loops.emplace_back([&, phone] {
      for (std::size_t i = phone; i < kBatch; i += commands.size()) {
        if (!run_bare(commands[phone]))
          ++failures[phone];
      }
    });
  }
  int total = 0;
  for (std::size_t phone = 0; phone < commands.size(); ++phone) {
    loops[phone].join();
    total += failures[phone];
  }
  return total;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
  const kavro::adb::AdbClient client{&kavro::testing::test_private_adb(), s.adb, 10s};
  std::vector<BareCommand> bare;
  for (std::size_t phone = 0; phone < phones; ++phone) {
    auto command = bare_command(s, s.serials[phone]);
    if (!command) {
      state.SkipWithError("no adb command for a phone");
      return;
    }
    bare.push_back(std::move(*command));
  }
  int failures = 0;
  double broker_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    // Interleaved with the broker's batches, so both see the same load on the machine.
    auto bare_start = std::chrono::steady_clock::now();
    failures += run_bare_batch(bare);
    bare_seconds += seconds_since(bare_start);

    auto start = std::chrono::steady_clock::now();
    std::vector<kavro::async::Task<AdbResult<std::string>>> runs;
    runs.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      runs.push_back(kavro::async::spawn(
          s.runtime, kavro::adb::run_adb_for_serial(s.broker, s.endpoint.get(), client,
                                                    s.serials[static_cast<std::size_t>(i) % phones],
                                                    kShortCommand)));
    }
    failures += run_to_end(s.runtime, failures_of(runs));
    double elapsed = seconds_since(start);
    broker_seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  if (failures > 0)
    state.SkipWithError("some commands failed");
  const auto commands = static_cast<double>(state.iterations() * kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["commands/s"] = commands / broker_seconds;
  state.counters["bare_commands/s"] = commands / bare_seconds;
  state.counters["ratio_to_bare"] = bare_seconds / broker_seconds;
}

BENCHMARK(BM_adb_commands_through_broker)
    ->ArgName("phones")
    ->Arg(1)
    ->Arg(kMaxPhones)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

} // namespace

KAVRO_BENCHMARK_MAIN()
