// The import's content digest against the system's sha256sum on the same files (warm page
// cache): bytes per second of `hash_asset_file` and of `sha256sum` run as a child.

#include "assets/import/import_file.hpp"
#include "assets_library_fixture.hpp"
#include "bench_main.hpp"
#include "core/process/process.hpp"

#include <benchmark/benchmark.h>
#include <fstream>

namespace {

using namespace kavro::assets;

constexpr std::size_t kFileBytes = 128 * 1024 * 1024;
// Two files make 268,435,456 bytes per iteration, the figure both benchmarks use for their rate.
constexpr int kFiles = 2;

// Writes the test files on construction, which also brings them into the page cache. `root` is
// declared before `paths` because the paths lie inside it.
struct Files {
  bench::BenchRoot root;
  std::vector<std::filesystem::path> paths;
  Files() {
    // A fixed seed gives the same contents on each run. The block is refilled before each of a
    // file's 128 writes, so the data doesn't repeat from one MiB to the next.
    std::mt19937_64 random(7);
    std::string block(1024 * 1024, '\0');
    for (int i = 0; i < kFiles; ++i) {
      paths.push_back(root.path() / ("media" + std::to_string(i) + ".mp4"));
      std::ofstream out(paths.back(), std::ios::binary);
      for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
        for (char& c : block)
          c = static_cast<char>(random());
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
  }
};

// Created on the first call and shared, so both benchmarks read the same files and the cost of
// writing them stays outside the timed loops.
Files& files() {
  static auto* shared = new Files();
  return *shared;
}

void BM_hash_asset_file(benchmark::State& state) {
  const Files& prepared = files();
  for (auto _ : state) {
    for (const auto& path : prepared.paths) {
      auto digest = hash_asset_file(path);
      if (!digest) {
        state.SkipWithError(digest.error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileBytes);
}

// One child takes both paths, so each iteration includes the start of a single process.
void BM_sha256sum(benchmark::State& state) {
  const Files& prepared = files();
  for (auto _ : state) {
    kavro::process::Command command;
    command.program = "/usr/bin/sha256sum";
    for (const auto& path : prepared.paths)
      command.args.push_back(path.string());
    auto output = kavro::process::run_blocking(std::move(command));
    // Covers both a child that could not be run and one that ended with a failure status.
    if (!output || !output->status.success()) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileBytes);
}

// Real time for both: the child's work is no CPU time of this process.
BENCHMARK(BM_hash_asset_file)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace

KAVRO_BENCHMARK_MAIN()
