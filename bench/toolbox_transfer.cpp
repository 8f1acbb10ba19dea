// Media pushes and picture previews of the toolbox against the real adb server and a simulated
// phone: `upload_media_to_device` from its JSON arguments to its reply (the arguments read by the
// command layer's reader, the byte array into bytes, the private copy, mkdir, push and the scanner
// broadcast) beside a bare `adb push` of the same file, and
// `read_local_device_image` of 25 MiB beside a bare `adb pull`. Counters: MB/s, the ratio to the
// bare transfer and the peak resident memory per byte of content. The phone is the simulator
// program, so that this process holds only the program's side of each transfer. It binds the
// private server's port 5038, so it runs only in a network namespace of its own:
//   scripts/netns-run build/<preset>/bench/bench_toolbox_transfer
#include "adb/runner.hpp"
#include "adb/transport_registry.hpp"
#include "bench_main.hpp"
#include "core/async/runtime.hpp"
#include "core/json/writer.hpp"
#include "phone_program_server.hpp"
#include "shell/commands/arguments.hpp"
#include "shell/commands/command_table.hpp"
#include "shell/commands/invocation.hpp"
#include "tests/support/test_private_adb.hpp"
#include "toolbox/detail/device_files.hpp"
#include "toolbox/media_push.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <fstream>
#include <future>
#include <sys/resource.h>

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

using kavro::bench::run_to_end;

using Setup = kavro::bench::PhoneProgramServer;

// The phone program behind the private server, mapped as the local phone "bench".
Setup& setup() {
  return kavro::bench::mapped_phone_program_server();
}

double peak_rss_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

// Throughput of ours and of the bare transfer over every iteration, and the peak memory.
void report(benchmark::State& state, std::size_t size, double ours, double bare) {
  const double megabytes = static_cast<double>(size) / 1e6 * state.iterations();
  state.counters["MB_per_s"] = megabytes / ours;
  state.counters["bare_MB_per_s"] = megabytes / bare;
  state.counters["ratio_to_bare"] = ours / bare;
  state.counters["peak_rss_per_content"] = peak_rss_bytes() / static_cast<double>(size);
}

// The command's arguments as the front end sends them: the content is a JSON array of integers.
std::string upload_arguments(std::size_t size) {
  std::string text;
  text.reserve(size * 4 + 64);
  text += R"({"deviceId":"bench","fileName":"clip.mp4","safeMediaName":true,"bytes":[)";
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0)
      text += ',';
    text += std::to_string((i * 7) % 256);
  }
  text += "]}";
  return text;
}

// The command as the command layer runs it: its arguments read from the text, the body, and the
// reply written; the error text, empty on success, with the phone path in `album_file`.
std::string run_upload_command(const kavro::shell::Payload& payload, std::string& album_file) {
  kavro::shell::ArgumentReader reader(*kavro::shell::find_command("upload_media_to_device"),
                                      payload);
  auto id = reader.read<std::string>("deviceId");
  auto name = reader.read<std::string>("fileName");
  auto bytes = reader.read<std::vector<std::uint8_t>>("bytes");
  auto safe = reader.read<std::optional<bool>>("safeMediaName");
  if (!id || !name || !bytes || !safe)
    return "the arguments did not read";
  auto pushed = run_to_end(
      kavro::toolbox::upload_media_to_device(kavro::bench::bench_local_devices(), std::move(*id),
                                             std::move(*name), std::move(*bytes), *safe));
  if (!pushed)
    return pushed.error().message;
  std::string reply;
  kavro::json::Writer writer(reply);
  writer.string(*pushed);
  album_file = std::move(*pushed);
  return {};
}

// The bare adb command on the phone: the error text, empty on success.
std::string bare_adb(const Setup& s, std::vector<std::string> args) {
  auto done = run_to_end(kavro::adb::run_adb_for_serial(
      kavro::adb::AdbClient{&kavro::testing::test_private_adb(), s.adb, 600s}, s.serial,
      std::move(args)));
  return done ? std::string() : done.error().text();
}

void BM_upload_media_to_device(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  const auto payload = kavro::shell::Payload::json_text(upload_arguments(size));
  const stdfs::path bare_file = s.folder / "bare.mp4";
  {
    std::ofstream out(bare_file, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i)
      out.put(static_cast<char>((i * 7) % 256));
  }
  double ours = 0;
  double bare = 0;
  std::string album_file;
  for (auto _ : state) {
    const bool timed = kavro::bench::time_against_bare(
        state, ours, bare, [&] { return run_upload_command(payload, album_file); },
        [&] {
          return bare_adb(s, {"push", bare_file.string(), "/sdcard/bare.mp4"});
        });
    if (!timed)
      return;
    if (auto removed = bare_adb(s, {"shell", "rm", "-f", album_file, "/sdcard/bare.mp4"});
        !removed.empty()) {
      state.SkipWithError(removed.c_str());
      return;
    }
  }
  report(state, size, ours, bare);
}
BENCHMARK(BM_upload_media_to_device)->Arg(64)->Arg(512)->Iterations(1)->Unit(benchmark::kSecond);

void BM_read_local_device_image(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::size_t size = kavro::toolbox::kMaxPreviewBytes;
  const stdfs::path picture = s.folder / "big.png";
  std::ofstream(picture, std::ios::binary) << std::string(size, 'p');
  if (auto placed = bare_adb(s, {"push", picture.string(), "/sdcard/DCIM/big.png"});
      !placed.empty()) {
    state.SkipWithError(placed.c_str());
    return;
  }
  double ours = 0;
  double bare = 0;
  for (auto _ : state) {
    const bool timed = kavro::bench::time_against_bare(
        state, ours, bare,
        [&]() -> std::string {
          auto read = run_to_end(kavro::toolbox::read_local_device_image(
              kavro::bench::bench_local_devices(), "bench", "/sdcard/DCIM/big.png"));
          return read ? std::string() : read.error().message;
        },
        [&] {
          return bare_adb(s, {"pull", "/sdcard/DCIM/big.png", (s.folder / "bare.png").string()});
        });
    if (!timed)
      return;
    stdfs::remove(s.folder / "bare.png");
  }
  report(state, size, ours, bare);
}
BENCHMARK(BM_read_local_device_image)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

KAVRO_BENCHMARK_MAIN()
