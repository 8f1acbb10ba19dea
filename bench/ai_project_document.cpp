// A 20 MiB project.json of 200 scenes (the store's largest document): the project reader against
// nlohmann's parser of the same bytes, and the pretty writer. Peak resident memory is reported
// after each; the reader runs first, so its figure is not raised by the parser's tree.
#include "ai/records/ai_project.hpp"
#include "bench_main.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/resource.h>

namespace {

using namespace kavro::ai;

// Measures reading and writing one large project document that is built in memory and never
// touches the disk. large_project fills the records, document() turns them into text once, and the
// benchmarks share that text. They run in the order they are registered, and the peak memory
// figure can only rise during a process, so each one includes what ran before it, the building of
// the document too. Reordering the registrations changes what the figures mean.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0; // ru_maxrss is in KiB on Linux
}

// The source text ends in quotes, Chinese characters and a newline, so escapes and multi-byte text
// are part of the work. Scene 3 with index 105 gives the id "rev-3-105".
AssetRevision revision(int scene, int index) {
  std::string id = std::to_string(scene) + "-" + std::to_string(index);
  return AssetRevision{.id = "rev-" + id,
                       .path = "/home/kavro/KavroProjects/p/assets/images/s" + id + ".png",
                       .created_at = "2026-12-15T10:00:00.123+00:00",
                       .aspect_ratio = "9:16",
                       .source_text = std::string(400, 'p') + " \"中文\"\n"};
}

// The revisions make up most of the size: 200 scenes × 3 kinds × 48 are 28,800, and their 400
// filler characters alone come to 11,520,000 bytes.
AiProject large_project() {
  AiProject project;
  project.id = "0b9d2f4e-7c1a-4e3b-9f2d-5a6c7b8d9e0f";
  project.title = "基准作品";
  project.brief = std::string(2000, 'b');
  project.created_at = project.updated_at = "2026-12-15T10:00:00+00:00";
  project.routing = nlohmann::ordered_json::parse(
      R"({"mode":"MANUAL","defaults":{"text":"a","image":"b"},"records":[]})");
  project.music =
      MusicSettings{.path = "/m.mp3", .volume = 0.15F, .trim_start_seconds = 0, .fade_seconds = 1};
  for (int s = 0; s < 200; ++s) {
    AiScene scene;
    scene.id = "scene-" + std::to_string(s);
    scene.order = static_cast<std::uint32_t>(s);
    scene.duration_seconds = 5;
    scene.visual = std::string(3000, 'v') + "\t\"引号\"";
    scene.narration = std::string(3000, 'n');
    scene.subtitle = std::string(1000, 's');
    scene.model_overrides = {{"text", "p1"}, {"image", "p2"}, {"tts", "p3"}};
    for (int r = 0; r < 48; ++r) {
      scene.image_revisions.push_back(revision(s, r));
      // The offsets keep ids apart within a scene: images use 0 to 47, audio 100 to 147, video 200
      // to 247.
      scene.audio_revisions.push_back(revision(s, 100 + r));
      scene.video_revisions.push_back(revision(s, 200 + r));
    }
    auto records = nlohmann::ordered_json::array();
    for (int r = 0; r < 20; ++r) {
      records.push_back({{"routingMode", "MANUAL"},
                         {"jobId", "job-" + std::to_string(r)},
                         {"score", 0.5 * r},
                         {"candidateModels", {"a", "b", "c"}}});
    }
    scene.routing_records = records;
    project.scenes.push_back(std::move(scene));
  }
  return project;
}

// Built on the first call. Each benchmark calls it before its loop, so building is not timed.
const std::string& document() {
  static const std::string text = write_ai_project_pretty(large_project());
  return text;
}

void project_reader(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto project = read_ai_project_from_text(text);
    if (!project)
      state.SkipWithError(project.error().message.c_str());
    benchmark::DoNotOptimize(project);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["document_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(project_reader)->Unit(benchmark::kMillisecond);

// Uses the plain json type, which keeps object keys sorted, not the ordered_json the records are
// built with.
void nlohmann_parse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(nlohmann_parse)->Unit(benchmark::kMillisecond);

void pretty_writer(benchmark::State& state) {
  // Parsed once outside the loop, so only writing is timed; the result is used unchecked and
  // relies on the document being readable.
  auto project = read_ai_project_from_text(document());
  for (auto _ : state) {
    std::string text = write_ai_project_pretty(*project);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(pretty_writer)->Unit(benchmark::kMillisecond);

} // namespace

KAVRO_BENCHMARK_MAIN()
