// Scene image generation end to end against the provider peer: `generate_scene_image` for a
// 1 MiB PNG with 1, 10 and 100 stored connections (each resolution re-reads, decrypts and
// validates them all), p50/p99 per image, against a bare POST of the same reply from the same
// route through the transport; and the peak resident memory above the start while a 1 GiB image
// reply is refused at the adapter's 30 MiB. Run by hand from the build folder.
#include "ai/media/image_generation.hpp"
#include "ai/records/ai_project.hpp"
#include "ai/studio/project_locks.hpp"
#include "ai/studio/provider_store.hpp"
#include "ai/transport/client.hpp"
#include "bench_main.hpp"
#include "core/json/writer.hpp"
#include "core/text/base64.hpp"
#include "core/uuid.hpp"
#include "process_memory.hpp"
#include "provider_peer_process.hpp"
#include "run_to_end.hpp"
#include "tests/device/local_devices_support.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace kavro;

// The benchmarks here each start a scripted provider peer on one fixed port and drive it with
// coroutines that run to their end on a two-thread runtime. The path in the target URL picks the
// scripted reply: "/api" and "/huge" are reached through a Studio and the whole generation
// service, "/bare" by a direct transport call. The two timed benchmarks collect one latency per
// image and hand them to report, while huge_reply compares memory counters instead. Since the port
// is shared, a peer has to be gone before the next benchmark starts its own, which the scope of
// each function takes care of.
constexpr int kImages = 100;
// Goes into the peer's listen address and into every URL built below, so both sides stay in step
// when it changes.
constexpr std::string_view kPort = "18095";

// Only the eight signature bytes are real PNG; the rest is filler up to exactly 1 MiB, so the
// reply suits code that looks at the signature but not a decoder. Base64 turns the 1,048,576 bytes
// into 1,398,104 characters, which is what travels inside the JSON.
std::string image_reply() {
  std::string png = "\x89PNG\r\n\x1a\n";
  png.resize(1 << 20, 'p');
  return json::write_compact(
      json::Value{{"data", json::Value::array({{{"b64_json", text::encode_base64(png)}}})}});
}

std::string peer_script() {
  json::Value script = json::Value::array();
  const std::string reply = image_reply();
  script.push_back(
      {{"method", "POST"}, {"path", "/api/images/generations"}, {"body", reply}, {"repeat", true}});
  // Carries the same reply text as the "/api" route, so the payload is no part of the difference
  // between the two timed benchmarks.
  script.push_back({{"method", "POST"},
                    {"path", "/bare/images/generations"},
                    {"body", reply},
                    {"repeat", true}});
  // The body stops inside the open b64_json string and the bulk is given only as a size, 1 << 30
  // bytes, so this process never has to build the 1 GiB itself and its memory figures stay
  // meaningful.
  script.push_back({{"method", "POST"},
                    {"path", "/huge/images/generations"},
                    {"body", "{\"data\":[{\"b64_json\":\""},
                    {"generate", std::uint64_t{1} << 30},
                    {"no_length", true},
                    {"repeat", true}});
  return json::write_compact(script);
}

// A projects root with one project of one scene and `connections` stored connections to the peer.
struct Studio {
  stdfs::path folder;
  // The environment keeps a pointer to this member, so a Studio must stay where it was
  // constructed; a copy would still point into the old one.
  shell::RuntimeRootSlot root_slot;
  ai::AiServiceEnvironment environment{device::testing::test_local_devices()};
  ai::AiProject project;
  // Id of the profile saved last: with 10 connections, the tenth.
  std::string connection_id;

  // The path must start with a slash, because the folder name drops its first character: 10
  // connections and "/api" give "studio-10api". The same path ends up in each profile's base URL
  // and so selects the scripted route.
  Studio(const stdfs::path& base, int connections, std::string_view path) {
    folder = base / ("studio-" + std::to_string(connections) + std::string(path.substr(1)));
    // The base folder has a fixed name and outlives the process, so profiles left by an earlier
    // run would otherwise add to the number of connections being measured.
    stdfs::remove_all(folder);
    stdfs::create_directories(folder / "root");
    (void)root_slot.set(folder / "root");
    // The slot and key folders are filled in before the first save, since both the project and the
    // profiles are saved through this environment.
    environment.root_slot = &root_slot;
    environment.protect.user_key_folder = folder / "keys/user";
    environment.protect.machine_key_folder = folder / "keys/machine";
    environment.import_media = [](const stdfs::path&, const std::string&) {};
    project.id = Uuid::new_v4().to_string();
    project.title = "bench";
    project.created_at = project.updated_at = "2026-12-15T08:00:00+00:00";
    ai::AiScene scene;
    scene.id = Uuid::new_v4().to_string();
    scene.visual = "a fox";
    scene.duration_seconds = 5;
    project.scenes.push_back(scene);
    (void)ai::save_project_locked(project, environment);
    for (int i = 0; i < connections; ++i) {
      ai::ProviderProfile profile;
      profile.id = Uuid::new_v4().to_string();
      profile.name = "peer " + std::to_string(i);
      profile.protocol = "openai-compatible";
      // The scripted routes are this base plus "/images/generations", so "/api" here meets
      // "/api/images/generations" in peer_script.
      profile.base_url = "http://127.0.0.1:" + std::string(kPort) + std::string(path);
      profile.text_model = "t";
      profile.image_model = "gpt-image-1";
      profile.capabilities = {"image"};
      // The peer listens on loopback, so the profile carries the local permission that bare_post
      // passes directly.
      profile.model_metadata = {{"allowLocalAi", true}};
      (void)ai::save_provider_profile(profile, "sk-bench", environment);
      connection_id = profile.id;
    }
  }

  // Project, scene and connection stay the same from call to call and only the first argument is a
  // new UUID. The coroutine works on this object's members, so the Studio has to outlive it;
  // callers wait for the end before going on.
  asio::awaitable<bool> generate() {
    auto made = co_await ai::generate_scene_image(Uuid::new_v4().to_string(), project.id,
                                                  project.scenes[0].id, connection_id, "a fox",
                                                  environment);
    co_return made.has_value();
  }
};

// Sorts the caller's samples in place and picks by index: with 100 samples p50 is element 50 and
// p99 is element 99, the slowest one. Without samples no counter is set.
void report(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty())
    return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// Made once per process and left in place afterwards; each Studio clears only its own subfolder.
const stdfs::path& bench_folder() {
  static const stdfs::path folder = [] {
    const stdfs::path made = stdfs::temp_directory_path() / "kavro-bench-ai-generation";
    stdfs::create_directories(made);
    return made;
  }();
  return folder;
}

void generate_image(benchmark::State& state) {
  bench::ProviderPeerProcess peer(bench_folder(), peer_script(),
                                  {"--listen", "127.0.0.1:" + std::string(kPort)});
  async::Runtime runtime({.threads = 2, .blocking_threads = 2});
  Studio studio(bench_folder(), static_cast<int>(state.range(0)), "/api");
  std::vector<double> micros;
  for (auto _ : state) {
    // Images are made one after another, each awaited before the next clock starts, so no latency
    // includes waiting for another image.
    for (int i = 0; i < kImages; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!bench::run_to_end(runtime, studio.generate())) {
        state.SkipWithError("generation failed");
        return;
      }
      micros.push_back(micros_since(start));
    }
  }
  report(state, micros);
  runtime.shutdown();
}
// One iteration already holds 100 images, so a single one gives enough samples, and the time
// printed for it is that of the whole batch.
BENCHMARK(generate_image)
    ->Name("image/generate_scene_image")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The target is taken by value so that the coroutine frame owns its copy while the request is
// under way. It must be a valid URL, as the parse result is used directly.
asio::awaitable<bool> bare_post(std::string target) {
  const ai::NetworkPermissions local{.allow_local_ai = true, .allow_lan_ai = false};
  http::Headers headers;
  headers.push_back({"Content-Type", "application/json"});
  auto request = ai::PreparedRequest::make("POST", *url::Url::parse(target), std::move(headers),
                                           std::string(R"({"model":"gpt-image-1"})"));
  auto response = co_await ai::send_ai_request(std::move(request), local, {});
  if (!response)
    co_return false;
  // 31,457,280 is 30 × 1,048,576, so 30 MiB; the scripted reply of about 1.4 million bytes fits
  // well below it.
  auto body = co_await ai::read_provider_response(*response, 31'457'280);
  co_return body.has_value();
}

void bare_request(benchmark::State& state) {
  bench::ProviderPeerProcess peer(bench_folder(), peer_script(),
                                  {"--listen", "127.0.0.1:" + std::string(kPort)});
  async::Runtime runtime({.threads = 2, .blocking_threads = 2});
  const std::string target = "http://127.0.0.1:" + std::string(kPort) + "/bare/images/generations";
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < kImages; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!bench::run_to_end(runtime, bare_post(target))) {
        state.SkipWithError("request failed");
        return;
      }
      micros.push_back(micros_since(start));
    }
  }
  report(state, micros);
  runtime.shutdown();
}
BENCHMARK(bare_request)->Name("image/bare_post")->Iterations(1)->Unit(benchmark::kMillisecond);

using kavro::bench::status_kib;

// Success is the error case here: generate() returning false is the expected outcome, and a made
// image means that the limit did not hold.
void huge_reply(benchmark::State& state) {
  bench::ProviderPeerProcess peer(bench_folder(), peer_script(),
                                  {"--listen", "127.0.0.1:" + std::string(kPort)});
  async::Runtime runtime({.threads = 2, .blocking_threads = 2});
  Studio studio(bench_folder(), 1, "/huge");
  // Read after the script, runtime and studio exist, so the memory they hold at this point is
  // subtracted from the peak.
  const long before = status_kib("VmRSS");
  for (auto _ : state) {
    if (bench::run_to_end(runtime, studio.generate())) {
      state.SkipWithError("a 1 GiB reply was accepted");
      return;
    }
  }
  state.counters["peak_above_start_kib"] = static_cast<double>(status_kib("VmHWM") - before);
  runtime.shutdown();
}
BENCHMARK(huge_reply)
    ->Name("image/refused_1gib_reply")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

KAVRO_BENCHMARK_MAIN()
