// The strict JSON reader against nlohmann's parser on a 10 MB document, and the byte-array
// argument reader on a 256 MiB array (time, and peak resident memory, which must grow by about one
// byte per array element).
#include "bench_main.hpp"
#include "core/json/byte_array.hpp"
#include "core/json/reader.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/resource.h>

namespace {

// Device-list-like records: strings with escapes and non-ASCII text, integers, floats, nesting.
const std::string& ten_megabyte_document() {
  static const std::string document = [] {
    std::string text = "[";
    for (int i = 0; text.size() < 10'000'000; ++i) {
      if (i > 0)
        text += ",\n  ";
      std::string n = std::to_string(i);
      text += R"({"id":)" + n + R"(,"serial":"emulator-)" + n +
              R"(","name":"Pixel \"7\" caf\u00e9 )" + "\xE4\xB8\xAD" + R"(","score":)" +
              std::to_string(i % 1000) + ".25" + R"(,"active":)" + (i % 2 == 0 ? "true" : "false") +
              R"(,"tags":["usb","wifi",null],"size":{"w":1080,"h":2400,"dpi":-1.5e2}})";
    }
    text += "]";
    return text;
  }();
  return document;
}

// A command's arguments with a file of `count` bytes as a JSON array of numbers.
std::string byte_array_arguments(std::size_t count) {
  std::string text;
  text.reserve(count * 4 + 64);
  text += R"({"deviceId":"emulator-5554","fileName":"clip.mp4","bytes":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0)
      text += ',';
    text += std::to_string(i % 256);
  }
  text += "]}";
  return text;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0; // ru_maxrss is in KiB on Linux
}

void strict_reader(benchmark::State& state) {
  const std::string& document = ten_megabyte_document();
  for (auto _ : state) {
    auto value = kavro::json::parse(document);
    if (!value)
      state.SkipWithError(value.error().message.c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(strict_reader)->Unit(benchmark::kMillisecond);

// nlohmann's own parser, with its std::map objects and with the insertion-ordered ones.
template <class Json> void nlohmann_parse(benchmark::State& state) {
  const std::string& document = ten_megabyte_document();
  for (auto _ : state) {
    auto value = Json::parse(document);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK_TEMPLATE(nlohmann_parse, nlohmann::json)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(nlohmann_parse, nlohmann::ordered_json)->Unit(benchmark::kMillisecond);

void byte_array_argument(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string arguments = byte_array_arguments(count);
  const double before = peak_rss_mib();
  for (auto _ : state) {
    auto bytes = kavro::json::read_byte_array_member(arguments, "bytes");
    if (!bytes || !*bytes || (*bytes)->size() != count)
      state.SkipWithError("bytes not read");
    benchmark::DoNotOptimize(bytes);
  }
  const double after = peak_rss_mib();
  const double array_mib = static_cast<double>(count) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * arguments.size()));
  state.counters["text_MiB"] = static_cast<double>(arguments.size()) / (1024.0 * 1024.0);
  state.counters["array_MiB"] = array_mib;
  state.counters["peak_rss_MiB"] = after;
  state.counters["rss_growth_per_array_byte"] = (after - before) / array_mib;
}
BENCHMARK(byte_array_argument)->Arg(256 << 20)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

KAVRO_BENCHMARK_MAIN()
