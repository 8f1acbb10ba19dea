// asset_query at 100k assets: p50 and p95 of one whole query (count and page of 50) for each
// order, for the kind and source filters, for free text and for deep pages, on the connection the
// program would open on the filled library. Each free-text query is set beside the single statement
// that defines its answer (its count and its page, run the same way on the same library):
// `statement_p50_ms` and the ratio of the two p50s.

#include "assets/detail/asset_query.hpp"
#include "assets_library_fixture.hpp"
#include "bench_main.hpp"
#include "tests/assets/support/reference_query.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kavro::assets;
using testing::Answer;

constexpr std::size_t kAssets = 100000;

// The queries run on a connection of their own, opened on the filled library as the program
// opens an existing one: the connection that wrote the library holds in its cache what it wrote,
// which a connection of the program never does.
struct Library {
  bench::BenchRoot root;
  AssetDbConnection db{bench::bench_options(root)};
  Library() {
    {
      AssetDbConnection filling(bench::bench_options(root));
      bench::fill_library(filling, kAssets);
    }
    auto opened = db.with_db([](sqlite::Database&) -> kavro::Status { return {}; });
    if (!opened)
      throw std::runtime_error(opened.error().message);
  }
};

// Shared by every benchmark; it holds no work of the runtime, so unlike the set-up of other
// benchmarks it is destroyed at exit, with its folder of a hundred thousand records.
Library& library() {
  static Library shared;
  return shared;
}

// Milliseconds of one operation on the library's connection, its answer released after the
// clock is read; an error text skips the benchmark.
template <class Operation>
std::optional<double> timed(benchmark::State& state, Library& shared, Operation&& operation) {
  const auto start = std::chrono::steady_clock::now();
  auto result = shared.db.with_db(std::forward<Operation>(operation));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!result) {
    state.SkipWithError(result.error().message.c_str());
    return std::nullopt;
  }
  benchmark::DoNotOptimize(result);
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// The single statement runs once every few queries, so that a change of the machine's load
// during the run weighs on both alike.
constexpr std::size_t kQueriesPerStatement = 4;

void run_query(benchmark::State& state, AssetQuery query, bool beside_statement = false) {
  Library& shared = library();
  std::vector<double> samples;
  std::vector<double> statement;
  for (auto _ : state) {
    const auto took = timed(state, shared, [&](sqlite::Database& connection) {
      return query_assets(connection, query);
    });
    if (!took)
      return;
    samples.push_back(*took);
    if (beside_statement && samples.size() % kQueriesPerStatement == 0) {
      state.PauseTiming();
      const auto given =
          timed(state, shared, [&](sqlite::Database& connection) -> kavro::Result<Answer> {
            auto answer = testing::reference_answer(connection, query);
            if (!answer)
              return kavro::fail(std::move(answer.error().message));
            return std::move(*answer);
          });
      state.ResumeTiming();
      if (!given)
        return;
      statement.push_back(*given);
    }
  }
  const double p50 = bench::percentile_ms(samples, 50);
  state.counters["p50_ms"] = p50;
  state.counters["p95_ms"] = bench::percentile_ms(samples, 95);
  if (statement.empty())
    return;
  const double statement_p50 = bench::percentile_ms(statement, 50);
  state.counters["statement_p50_ms"] = statement_p50;
  state.counters["ratio_p50"] = p50 / statement_p50;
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
  run_query(state, page("", "beach"), true);
}
void BM_query_free_text_rare(benchmark::State& state) {
  run_query(state, page("", "99999"), true);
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
