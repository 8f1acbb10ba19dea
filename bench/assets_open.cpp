// The first open of the asset database in a run at 100k assets: link and location checks, quick
// check, the backup copy, the schema batch and the start-up recovery.

#include "assets_library_fixture.hpp"
#include "bench_main.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace kavro::assets;

void BM_first_open(benchmark::State& state) {
  bench::BenchRoot root;
  {
    AssetDbConnection filling(bench::bench_options(root));
    bench::fill_library(filling, static_cast<std::size_t>(state.range(0)));
  }
  for (auto _ : state) {
    AssetDbConnection db(bench::bench_options(root));
    auto opened = db.with_db([](sqlite::Database&) -> kavro::Status { return {}; });
    if (!opened) {
      state.SkipWithError(opened.error().message.c_str());
      return;
    }
  }
  state.counters["database_MiB"] = static_cast<double>(std::filesystem::file_size(
                                       root.path() / "root/asset-publish/assets.db")) /
                                   (1024.0 * 1024.0);
}

BENCHMARK(BM_first_open)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

KAVRO_BENCHMARK_MAIN()
