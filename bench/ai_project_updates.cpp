// 32 image results recorded at once in one 10 MiB project (each a load, change and save under the
// project's save lock, from 32 threads), with p50 and p99 per update and the whole batch, against
// one bare atomic save of the same document: what an update costs beyond writing the file, and
// how long the last of 32 waits.

#include "ai/studio/project_locks.hpp"
#include "ai/studio/project_store.hpp"
#include "bench_main.hpp"
#include "core/fs/atomic_save.hpp"
#include "percentile.hpp"
#include "shell/runtime_root.hpp"
#include "tests/device/local_devices_support.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using namespace kavro;
using SteadyClock = std::chrono::steady_clock;

// A fixture built on first use holds a temporary root, an environment and one saved project, and
// both benchmarks work on it. The first lets a group of threads update that project at once, round
// after round, so the document grows as results are added. The second reads the file as the
// updates left it and saves the same bytes repeatedly to another path. In the registered order the
// bare save therefore writes a document that already contains the recorded results.
constexpr const char* kUpdatesProject = "3e7a1c59-0b4d-4f26-8e91-6d2c5a8b7f10";
constexpr int kConcurrentUpdates = 32;
constexpr int kScenes = 200;

// The id also becomes the file name in the path, so callers put a letter in front to keep the
// kinds apart: "i3-7" gives "rev-i3-7" and "i3-7.png".
ai::AssetRevision bench_revision(const std::string& id) {
  return ai::AssetRevision{.id = "rev-" + id,
                           .path = "/home/kavro/KavroProjects/p/assets/images/" + id + ".png",
                           .created_at = "2026-12-15T10:00:00.123+00:00",
                           .aspect_ratio = "9:16",
                           .source_text = std::string(400, 'p') + " \"中文\"\n"};
}

// About 10 MiB pretty: 200 scenes of long texts and 24 revisions of each kind.
ai::AiProject ten_mib_project() {
  // 200 scenes × 3 kinds × 24 are 14,400 revisions, whose filler text is 5,760,000 bytes; the
  // scene texts add another 1,400,000.
  ai::AiProject project;
  project.id = kUpdatesProject;
  project.title = "并发更新基准";
  project.aspect_ratio = "9:16";
  project.created_at = project.updated_at = "2026-12-15T10:00:00+00:00";
  for (int s = 0; s < kScenes; ++s) {
    ai::AiScene scene;
    scene.id = "scene-" + std::to_string(s);
    scene.order = static_cast<std::uint32_t>(s);
    scene.duration_seconds = 5;
    scene.visual = std::string(3000, 'v');
    scene.narration = std::string(3000, 'n');
    scene.subtitle = std::string(1000, 's');
    for (int r = 0; r < 24; ++r) {
      const std::string id = std::to_string(s) + "-" + std::to_string(r);
      scene.image_revisions.push_back(bench_revision("i" + id));
      scene.audio_revisions.push_back(bench_revision("a" + id));
      scene.video_revisions.push_back(bench_revision("v" + id));
    }
    project.scenes.push_back(std::move(scene));
  }
  return project;
}

// The environment points at the slot beside it, so the fixture must not be moved. The destructor
// skips an empty root, which is what remains if no folder was made, and uses the error code
// overload so that a failed removal cannot throw.
struct UpdatesFixture {
  stdfs::path root;
  shell::RuntimeRootSlot slot;
  ai::AiServiceEnvironment environment{device::testing::test_local_devices()};
  stdfs::path document;

  ~UpdatesFixture() {
    std::error_code ignored;
    if (!root.empty())
      stdfs::remove_all(root, ignored);
  }
};

// The setup runs once, through the initializer of the second static, and a failed step aborts the
// process because neither benchmark could report anything useful without the document.
UpdatesFixture& updates_fixture() {
  static UpdatesFixture fixture;
  static const bool ready = [] {
    std::string pattern = (stdfs::temp_directory_path() / "kavro-bench-updates-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so the pattern is the real
    // path only after this call.
    if (::mkdtemp(pattern.data()) == nullptr)
      return false;
    fixture.root = pattern;
    if (!fixture.slot.set(fixture.root))
      return false;
    fixture.environment.root_slot = &fixture.slot;
    // The asset library is not part of what is measured.
    fixture.environment.import_media = [](const stdfs::path&, const std::string&) {};
    auto saved = ai::save_project_locked(ten_mib_project(), fixture.environment);
    if (!saved)
      return false;
    auto folder = ai::project_folder(kUpdatesProject, fixture.environment);
    if (!folder)
      return false;
    fixture.document = *folder / ai::kProjectDocument;
    return true;
  }();
  if (!ready)
    std::abort();
  return fixture;
}

void concurrent_image_results(benchmark::State& state) {
  UpdatesFixture& fixture = updates_fixture();
  std::vector<double> per_update;
  // Part of each revision id, so rounds never repeat one: thread 5 in the third round records
  // "rev-r2-5".
  int round = 0;
  for (auto _ : state) {
    std::vector<double> latencies(kConcurrentUpdates);
    // Plain ints rather than bools: each thread writes its own element without a lock, and the
    // packed elements of a vector<bool> would share bytes.
    std::vector<int> failures(kConcurrentUpdates);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConcurrentUpdates; ++i) {
      // The index is captured by value because the loop goes on changing it. The rest may be
      // references, as the threads are joined before those variables go away.
      threads.emplace_back([&, i] {
        // Steps of 7 spread the threads over the scenes, and since 7 and 200 share no factor the
        // 32 scenes differ: thread 28 takes scene 196, thread 29 takes 203 % 200 = 3.
        const ai::ApplyImageResult change{
            .scene_id = "scene-" + std::to_string((i * 7) % kScenes),
            .revision = bench_revision("r" + std::to_string(round) + "-" + std::to_string(i)),
            .source_text = "a new image",
            .aspect_ratio = "9:16"};
        // Started once the change is built, so a latency covers waiting for the other updates and
        // the update itself, but not starting the thread.
        const auto start = SteadyClock::now();
        failures[i] =
            ai::update_project_locked(kUpdatesProject, change, fixture.environment) ? 0 : 1;
        latencies[i] =
            std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
      });
    }
    for (auto& thread : threads)
      thread.join();
    if (std::ranges::any_of(failures, [](int failed) { return failed != 0; }))
      state.SkipWithError("an update failed");
    // Five iterations of 32 updates give 160 samples for the percentiles.
    per_update.insert(per_update.end(), latencies.begin(), latencies.end());
    ++round;
  }
  state.counters["p50_update_ms"] = kavro::bench::percentile(per_update, 0.50);
  state.counters["p99_update_ms"] = kavro::bench::percentile(per_update, 0.99);
  state.counters["document_MiB"] =
      static_cast<double>(stdfs::file_size(fixture.document)) / (1024.0 * 1024.0);
}
// Real time is needed because the work happens in other threads, whose CPU time is not the main
// thread's. The fixed count also bounds how far the document grows.
BENCHMARK(concurrent_image_results)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void bare_atomic_save(benchmark::State& state) {
  UpdatesFixture& fixture = updates_fixture();
  std::ifstream in(fixture.document, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A path of its own, so the project document is not replaced.
  const stdfs::path target = fixture.root / "bare/project.json";
  for (auto _ : state) {
    if (!fs::save_file_atomically(target, bytes))
      state.SkipWithError("the save failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(bare_atomic_save)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

KAVRO_BENCHMARK_MAIN()
