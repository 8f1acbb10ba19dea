/*
 * Makes the H.264 fixture and starts the phone simulator as a child process, reporting failures in
 * the returned value. make_live_fixture runs the packaged FFmpeg to its end and hands back a file
 * path, which start_phone_program can then pass to the simulator. The simulator prints one line
 * per phone, from which the serials are built; each serial is then awaited at the private adb
 * server and registered with this process's transports. The serials reach the caller only when
 * every phone got through.
 */
#include "tests/host/capture/simulator/capture_programs.hpp"

#include "adb/packaged_endpoint.hpp"
#include "adb/transport_registry.hpp"
#include "core/process/run.hpp"
#include "tests/peers/phonesim/adb_host.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/test_private_adb.hpp"

namespace kavro::host::testing {

namespace {

// How long FFmpeg and the adb server may take here: long, for a loaded machine; only a fault
// takes this long. (Benchmarks share these programs, so the tests' own limit is not used.)
constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(2);

} // namespace

std::filesystem::path make_live_fixture(const std::filesystem::path& folder, int frames,
                                        int idr_every) {
  // The file name is fixed and FFmpeg runs with -y, so a second call for the same folder
  // overwrites the first fixture.
  const auto output = folder / "live.h264";
  process::Command command{.program = kavro::testing::vendor_dir() / "ffmpeg/ffmpeg",
                           .args = {"-hide_banner",
                                    "-loglevel",
                                    "error",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc=size=404x900:rate=20",
                                    "-frames:v",
                                    std::to_string(frames),
                                    "-c:v",
                                    "libopenh264",
                                    "-b:v",
                                    "2M",
                                    "-g",
                                    std::to_string(idr_every),
                                    "-bsf:v",
                                    "h264_metadata=aud=insert",
                                    "-f",
                                    "h264",
                                    "-y",
                                    output.string()}};
  // Two failures end in the empty path: FFmpeg could not be run to its end within the limit, or it
  // exited with an error.
  auto ran = process::run_blocking(std::move(command), {.timeout = kPatience});
  if (!ran || !ran->status.success())
    return {};
  return output;
}

PhoneProgram start_phone_program(std::size_t phones, const std::filesystem::path& fixture,
                                 std::vector<std::string> more_args) {
  std::vector<std::string> args{"--phones", std::to_string(phones), "--emulator",
                                std::to_string(adb::kPrivateServerPort)};
  if (!fixture.empty())
    args.insert(args.end(), {"--live-fps", "20", "--video-units", fixture.string()});
  args.insert(args.end(), more_args.begin(), more_args.end());
  auto program = process::spawn(
      process::Command{.program = kavro::testing::binary_dir() / "tests/peers/phonesim",
                       .args = std::move(args),
                       .stderr_mode = process::ErrorOutputMode::null});
  if (!program)
    return {.process = {}, .serials = {}, .error = program.error().text()};
  // From here on the child travels in the result, so an early return below still hands the process
  // to the caller, with error set and serials empty.
  PhoneProgram started{std::move(*program), {}, {}};
  auto out = started.process.take_stdout();
  std::vector<std::string> serials;
  for (std::size_t i = 0; i < phones; ++i) {
    const auto line = read_output_line(out);
    if (line.empty()) {
      started.error = "the phone program ended early";
      return started;
    }
    // The line is the phone's adb port, and adb names an emulator by its console port, one lower:
    // 5555 gives emulator-5554.
    serials.push_back("emulator-" + std::to_string(std::stoi(line) - 1));
  }
  for (const auto& serial : serials) {
    auto listed =
        phonesim::wait_for_device_state(adb::kPrivateServerPort, serial, "device", kPatience);
    if (!listed || !kavro::testing::test_private_adb().transports().register_device_transport(
                       serial, adb::kPrivateServerPort)) {
      started.error = serial + " was not listed";
      return started;
    }
  }
  started.serials = std::move(serials);
  return started;
}

} // namespace kavro::host::testing
