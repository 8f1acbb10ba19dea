// The render send's memory: a 256 MiB `renders/final.mp4` sent into the album of a phone on this
// PC's USB, against the real adb server and the phone simulator program (a process of its own, so
// that this process holds only the program's side of the push). Two ways are held side by side:
// `send_render_to_device`, which has adb push the render from where it lies, and the earlier way,
// which read the render whole into memory and handed the bytes to the toolbox's upload, which
// wrote them back into a staging file to push. Counter: the growth of the peak resident memory
// over what was resident before the send (MiB). It binds the private server's port 5038, so it
// runs only in a network namespace of its own:
//   scripts/netns-run build/<preset>/bench/bench_ai_render_send
#include "ai/render/render_send.hpp"
#include "ai/studio/service_environment.hpp"
#include "bench_main.hpp"
#include "phone_program_server.hpp"
#include "process_memory.hpp"
#include "toolbox/media_push.hpp"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kRenderBytes = 256 * kMiB;
constexpr const char* kProjectId = "3f2b8c1d-9e4a-4b7c-a6d5-1e0f2a3b4c5d";

using kavro::bench::run_to_end;
using Setup = kavro::bench::PhoneProgramServer;

// The phone program behind the private server, mapped as the local phone "bench".
Setup& setup() {
  return kavro::bench::mapped_phone_program_server();
}

stdfs::path render_file(const Setup& s) {
  return s.folder / "root" / "KavroProjects" / kProjectId / "renders" / "final.mp4";
}

std::string make_render(const Setup& s) {
  const stdfs::path file = render_file(s);
  std::error_code error;
  stdfs::create_directories(file.parent_path(), error);
  if (error)
    return error.message();
  std::ofstream out(file, std::ios::binary);
  const std::string block(kMiB, 'r');
  for (std::size_t i = 0; i < kRenderBytes / kMiB; ++i)
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  return out ? std::string() : std::string("the render could not be written");
}

// One send; the error text, empty on success. The peak resident memory's growth over the send.
void measure(benchmark::State& state, const std::function<std::string()>& send) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  if (auto made = make_render(s); !made.empty()) {
    state.SkipWithError(made.c_str());
    return;
  }
  long growth_kib = 0;
  for (auto _ : state) {
    const long before = kavro::bench::reset_peak_kib();
    if (auto failed = send(); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    growth_kib = std::max(growth_kib, kavro::bench::status_kib("VmHWM") - before);
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}

void BM_render_send_from_its_path(benchmark::State& state) {
  measure(state, [] {
    kavro::ai::AiServiceEnvironment environment(kavro::bench::bench_local_devices());
    environment.root_slot = &kavro::shell::runtime_root_slot();
    auto sent = run_to_end(kavro::ai::send_render_to_device(kProjectId, "bench", environment));
    return sent ? std::string() : sent.error().message;
  });
}
BENCHMARK(BM_render_send_from_its_path)->Iterations(1)->Unit(benchmark::kSecond);

// The earlier way: the render read whole, then the toolbox's upload of those bytes.
void BM_render_send_read_whole(benchmark::State& state) {
  measure(state, [] {
    std::ifstream in(render_file(setup()), std::ios::binary);
    std::vector<std::uint8_t> bytes(kRenderBytes);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(kRenderBytes)))
      return std::string("the render could not be read");
    auto sent = run_to_end(kavro::toolbox::push_media_to_device_album(
        kavro::bench::bench_local_devices(), "bench", std::string(kavro::ai::kRenderPhoneName),
        std::move(bytes), true));
    return sent ? std::string() : sent.error().message;
  });
}
BENCHMARK(BM_render_send_read_whole)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

KAVRO_BENCHMARK_MAIN()
