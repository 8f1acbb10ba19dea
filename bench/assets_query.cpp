// asset_query at 100k assets: p50 and p95 of one whole query (count and page of 50) for each
// order, for the kind and source filters, for free text and for deep pages, on the library's own
// connection.

#include "assets/detail/asset_query.hpp"
#include "assets_library_fixture.hpp"
#include "bench_main.hpp"

#include <benchmark/benchmark.h>
#include <memory>

namespace {

using namespace kavro::assets;

constexpr std::size_t kAssets = 100000;

struct Library {
  bench::BenchRoot root;
  AssetDbConnection db{bench::bench_options(root)};
  Library() { bench::fill_library(db, kAssets); }
};

Library& library() {
  static auto* shared = new Library();
  return *shared;
}

void run_query(benchmark::State& state, AssetQuery query) {
  Library& shared = library();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = shared.db.with_db([&](kavro::assets::sqlite::Database& connection) {
      return query_assets(connection, query);
    });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
    samples.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
  }
  state.counters["p50_ms"] = bench::percentile_ms(samples, 50);
  state.counters["p95_ms"] = bench::percentile_ms(samples, 95);
}

AssetQuery page(std::string sort, std::string text = {}, std::uint32_t offset = 0) {
  AssetQuery query;
  query.sort = std::move(sort);
  query.query = std::move(text);
  query.limit = 50;
  query.offset = offset;
  return query;
}

void BM_query_newest(benchmark::State& state) {
  run_query(state, page(""));
}
void BM_query_oldest(benchmark::State& state) {
  run_query(state, page("oldest"));
}
void BM_query_name(benchmark::State& state) {
  run_query(state, page("name"));
}
void BM_query_size(benchmark::State& state) {
  run_query(state, page("size"));
}
void BM_query_duration(benchmark::State& state) {
  run_query(state, page("duration"));
}
void BM_query_kind(benchmark::State& state) {
  AssetQuery query = page("");
  query.kind = "video";
  run_query(state, query);
}
void BM_query_source(benchmark::State& state) {
  AssetQuery query = page("oldest");
  query.source = "AI_CREATOR";
  run_query(state, query);
}
void BM_query_kind_deep_page(benchmark::State& state) {
  AssetQuery query = page("", "", 15000);
  query.kind = "image";
  run_query(state, query);
}
void BM_query_free_text(benchmark::State& state) {
  run_query(state, page("", "beach"));
}
void BM_query_free_text_rare(benchmark::State& state) {
  run_query(state, page("", "99999"));
}
void BM_query_deep_page(benchmark::State& state) {
  run_query(state, page("name", "", 90000));
}
// The deep page of an order whose key some assets lack.
void BM_query_duration_deep_page(benchmark::State& state) {
  run_query(state, page("duration", "", 90000));
}

BENCHMARK(BM_query_newest)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_query_oldest)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_query_name)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_query_size)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_query_duration)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_query_kind)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_query_source)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_query_kind_deep_page)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_query_free_text)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_query_free_text_rare)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_query_deep_page)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_query_duration_deep_page)->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace

KAVRO_BENCHMARK_MAIN()
