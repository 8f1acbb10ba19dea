// Transfer throughput and the cost of waiting jobs, through the real adb server of a private
// endpoint and two simulated phones. One run of each: 16 files of 4 MiB to 2 phones through
// asset_transfer against a bare sequential `adb push` loop of the same files on the same server
// (wall time, files/s, MB/s and their ratio; expect at most 2x), then one asset_transfer of
// 100 x 100 pairs whose jobs all wait (its latency, and the process's CPU while 10,000 jobs
// wait). It binds the private server's port 5038, so it runs only in a network namespace:
// scripts/netns-run build/<preset>/bench/bench_publish_push_throughput
#include "adb/adb_command.hpp"
#include "adb/packaged_endpoint.hpp"
#include "adb/supervision.hpp"
#include "adb/transport_registry.hpp"
#include "assets/asset_library.hpp"
#include "assets/db/asset.hpp"
#include "bench_main.hpp"
#include "core/async/runtime.hpp"
#include "core/crypto.hpp"
#include "core/process/run.hpp"
#include "core/uuid.hpp"
#include "publish/detail/transfer_queue.hpp"
#include "publish/publish_center.hpp"
#include "run_to_end.hpp"
#include "shell/path_policy.hpp"
#include "tests/peers/phonesim/adb_host.hpp"
#include "tests/peers/phonesim/phonesim.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/packaged_adb_folder.hpp"
#include "tests/support/test_private_adb.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace kavro;

constexpr std::size_t kFiles = 16;
constexpr std::size_t kFileBytes = 4 * 1024 * 1024;

using kavro::bench::run_to_end;

// User plus system CPU time this process has used so far, summed over its threads; a caller
// subtracts two readings. The simulated phones run inside this process, so their work is counted
// too, while adb child processes are not, since RUSAGE_SELF leaves children out.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // A timeval splits whole seconds from microseconds: 2 s and 500000 us give 2.5.
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What both benchmarks share: the private server, two phones, an asset library and the publish
// center on top of it. The library settings hold a pointer to `root` and the device lookup
// captures `this`, so the object must stay at one address. `serials[i]` belongs to `phones[i]`,
// and `assets[i]` is the library id of the file `files[i]`.
struct Setup {
  testing::PackagedAdbFolder adb_folder;
  shell::RuntimeRootSlot root;
  std::unique_ptr<assets::AssetLibrary> library;
  std::unique_ptr<publish::PublishCenter> center;
  std::vector<std::unique_ptr<phonesim::Device>> phones;
  std::vector<std::string> serials;
  std::vector<std::string> assets;
  std::vector<stdfs::path> files;
  testing::FakeAppHandle app;
  std::string error;

  // Each step relies on the ones before it, and the first failure fills `error` and leaves the
  // rest unbuilt. `center` may then be null, so a benchmark has to check `error` before it touches
  // anything else.
  Setup() {
    adb_folder = testing::make_packaged_adb_folder();
    if (!adb_folder.error.empty()) {
      error = adb_folder.error;
      return;
    }
    if (auto set = adb::initialize_packaged_adb_endpoint(adb_folder.folder / "adb", adb_folder.adb,
                                                         testing::test_private_adb());
        !set) {
      error = set.error().message;
      return;
    }
    if (auto started = run_to_end(adb::ensure_private_adb_server(testing::test_private_adb()));
        !started) {
      error = started.error().message;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      auto device = phonesim::Device::start();
      if (!device) {
        error = device.error().message;
        return;
      }
      auto registered = (*device)->register_emulator(adb::kPrivateServerPort);
      // The order matters: `registered` is dereferenced only once it is known to hold a serial,
      // and the transport is registered only after the server lists the phone as a device.
      if (!registered ||
          !phonesim::wait_for_device_state(adb::kPrivateServerPort, *registered, "device",
                                           kavro::bench::kSetupLimit) ||
          !testing::test_private_adb().transports().register_device_transport(
              *registered, adb::kPrivateServerPort)) {
        error = "a phone did not come up";
        return;
      }
      serials.push_back(*registered);
      phones.push_back(std::move(*device));
    }
    (void)root.set(adb_folder.folder / "root");
    stdfs::create_directories(adb_folder.folder / "root");
    assets::AssetLibrarySettings library_settings = assets::built_in_asset_library_settings();
    library_settings.root_slot = &root;
    library = std::make_unique<assets::AssetLibrary>(std::move(library_settings));
    publish::PublishCenterSettings settings = publish::built_in_publish_center_settings(
        *library, device::LocalDevices(testing::test_private_adb(), root));
    // Stands in for the real device mapping, so a hundred device ids need no more than two phones.
    // It reads `serials` when called, which is filled before the center is built.
    settings.device_lookup = [this](std::string_view id) -> Result<std::optional<std::string>> {
      // "phone-0" and "phone-1" are the two phones; "many-N" map to the first one.
      if (id == "phone-1")
        return std::optional<std::string>(serials[1]);
      return std::optional<std::string>(serials[0]);
    };
    center = std::make_unique<publish::PublishCenter>(std::move(settings));
    make_assets();
  }

  // Writes 100 media files and one library row for each. The first 16 are 4 MiB and serve the
  // throughput run; the other 84 are 16 bytes, since their jobs are cancelled while waiting and
  // only their number counts.
  void make_assets() {
    const stdfs::path media = adb_folder.folder / "media";
    stdfs::create_directories(media);
    auto written = library->database().with_db([&](assets::sqlite::Database& db) -> Status {
      for (std::size_t i = 0; i < 100; ++i) {
        // One repeated letter per file, cycling after 26: files 0 to 15 hold a to p and differ,
        // while files 16 and 42 both hold sixteen q and so share a hash.
        std::string content(i < kFiles ? kFileBytes : 16, static_cast<char>('a' + i % 26));
        const stdfs::path file = media / ("f" + std::to_string(i) + ".mp4");
        std::ofstream(file, std::ios::binary) << content;
        assets::Asset asset;
        asset.id = Uuid::new_v4().to_string();
        asset.name = file.filename().string();
        asset.original_path = file.string();
        asset.size = content.size();
        asset.kind = "video";
        asset.source = "MANUAL_IMPORT";
        asset.created_at = asset.updated_at = "2024-01-01T00:00:00+00:00";
        asset.hash = crypto::sha256_hex(content);
        asset.status = "READY";
        // The values are bound by position, so their order has to follow the table's columns. The
        // id is kept only after the insert succeeds, which holds `assets` and `files` at equal
        // length.
        if (!db.execute("INSERT INTO assets VALUES(?,?,?,?,?,?,?,?)", asset.id, asset.original_path,
                        asset.hash, asset.kind, asset.source, asset.created_at, asset.size,
                        assets::write_asset_compact(asset)))
          return fail("insert");
        assets.push_back(asset.id);
        files.push_back(file);
      }
      return {};
    });
    if (!written)
      error = written.error().message;
  }

  // Polls until the center has no jobs left; false once `limit` has passed. The 5 ms pause can add
  // about that much to a time measured around it.
  bool idle(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (center->jobs().size() != Result<std::size_t>(0)) {
      if (Clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// Built at the first call and never destroyed, so both benchmarks use the same server and phones,
// and a failed setup makes both skip.
Setup& setup() {
  static Setup* const instance = new Setup();
  return *instance;
}

// Times the same 32 pushes twice, first through the transfer queue and then as plain adb runs one
// after another, and reports both with their ratio.
void BM_asset_transfer_vs_bare_push(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::vector<std::string> batch(s.assets.begin(), s.assets.begin() + kFiles);
  double queued = 0;
  double bare = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    auto ids = run_to_end(
        publish::asset_transfer(*s.center, s.app, batch, {"phone-0", "phone-1"}, std::nullopt));
    // asset_transfer answers with the job ids while the jobs may still be pending, so the wait for
    // an empty queue belongs inside the measured time.
    if (!ids || !s.idle(600s)) {
      state.SkipWithError("the transfers did not end");
      return;
    }
    queued = std::chrono::duration<double>(Clock::now() - began).count();

    const auto bare_began = Clock::now();
    for (const auto& serial : s.serials) {
      for (std::size_t i = 0; i < kFiles; ++i) {
        // Built anew for each push because the run consumes the command. Every push starts its own
        // adb process, and that start is part of the bare time.
        auto command =
            adb::packaged_adb_command(testing::test_private_adb(), s.adb_folder.adb, serial);
        if (!command) {
          state.SkipWithError(command.error().message.c_str());
          return;
        }
        command->args.insert(command->args.end(), {"-s", serial, "push", s.files[i].string(),
                                                   "/sdcard/bare-" + std::to_string(i) + ".mp4"});
        auto ran = process::run_blocking(std::move(*command));
        if (!ran || !ran->status.success()) {
          state.SkipWithError("a bare push failed");
          return;
        }
      }
    }
    bare = std::chrono::duration<double>(Clock::now() - bare_began).count();
  }
  const double count = 2.0 * kFiles;
  // 32 files of 4194304 bytes are about 134.2 MB in decimal units; finished in 2 s, that reads as
  // 16 files/s and 67.1 MB/s.
  const double megabytes = count * kFileBytes / 1e6;
  state.counters["transfer_s"] = queued;
  state.counters["transfer_files_per_s"] = count / queued;
  state.counters["transfer_MB_per_s"] = megabytes / queued;
  state.counters["bare_s"] = bare;
  state.counters["bare_files_per_s"] = count / bare;
  state.counters["bare_MB_per_s"] = megabytes / bare;
  // Above 1 the queue is slower than the bare loop: 3 s against 2 s gives 1.5.
  state.counters["ratio"] = queued / bare;
}

// Queues 100 assets for 100 device ids while no job can start, so the call's latency and the idle
// cost of 10,000 waiting jobs are seen without any transfer.
void BM_ten_thousand_waiting_jobs(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::vector<std::string> devices;
  for (int i = 0; i < 100; ++i)
    devices.push_back("many-" + std::to_string(i));
  for (auto _ : state) {
    // Every job waits for a permit while the two are held.
    auto held = s.center->permits().try_acquire(publish::kTransferPermits);
    // The permits must be taken before the jobs are queued, or some would start pushing and spoil
    // both figures.
    if (!held) {
      state.SkipWithError("the permits are not free");
      return;
    }
    const auto began = Clock::now();
    auto ids =
        run_to_end(publish::asset_transfer(*s.center, s.app, s.assets, devices, std::nullopt));
    const double latency = std::chrono::duration<double>(Clock::now() - began).count();
    if (!ids) {
      state.SkipWithError(ids.error().message.c_str());
      return;
    }
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(2s);
    // CPU seconds per second of the 2 s window: 0.1 s used gives 0.05, a twentieth of one core.
    // Several busy threads can bring it above 1.
    const double waiting_cpu = (cpu_seconds() - cpu_before) / 2.0;
    // Cancelled before the permits are released; the other way round, waiting jobs would get a
    // permit and begin to push.
    for (const auto& id : *ids)
      (void)publish::cancel_transfer(*s.center, id);
    held->release();
    if (!s.idle(600s)) {
      state.SkipWithError("the cancelled jobs did not end");
      return;
    }
    state.counters["transfer_10000_s"] = latency;
    state.counters["waiting_cpu_share"] = waiting_cpu;
  }
}

// One iteration each, as a run moves real data or queues 10,000 jobs. The framework's own time
// spans the whole loop body, both push phases or the 2 s sleep included, so the counters carry the
// results.
BENCHMARK(BM_asset_transfer_vs_bare_push)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ten_thousand_waiting_jobs)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

KAVRO_BENCHMARK_MAIN()
