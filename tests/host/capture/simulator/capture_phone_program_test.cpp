// Phones of the simulator program, outside this process, captured through the real adb server:
// several phones in one program, each streaming the packaged FFmpeg's fixture as a phone does.
#include "adb/packaged_endpoint.hpp"
#include "adb/transport_registry.hpp"
#include "core/process/run.hpp"
#include "core/process/spawn.hpp"
#include "host/capture/simulator/capture_fixture.hpp"
#include "host/capture/video_stream.hpp"
#include "mirror/video_readiness.hpp"
#include "peers/phonesim/adb_host.hpp"
#include "support/build_paths.hpp"
#include "webrtc/annexb.hpp"

#include <algorithm>
#include <unistd.h>

namespace kavro::host::testing {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// 20 fps, 2 Mbit/s, 404x900, an IDR every 20 frames, each unit after an access unit delimiter
// so that the program can cut it into units.
stdfs::path make_live_fixture(const stdfs::path& folder) {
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
                                    "40",
                                    "-c:v",
                                    "libopenh264",
                                    "-b:v",
                                    "2M",
                                    "-g",
                                    "20",
                                    "-bsf:v",
                                    "h264_metadata=aud=insert",
                                    "-f",
                                    "h264",
                                    "-y",
                                    output.string()}};
  auto ran = process::run_blocking(std::move(command), {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(ran && ran->status.success()) << "the packaged FFmpeg could not make the fixture";
  return output;
}

// The program's phones' ports, one a line on its standard output.
std::vector<std::uint16_t> read_ports(process::UniqueFd& out, std::size_t count) {
  std::vector<std::uint16_t> ports;
  std::string line;
  char c = 0;
  while (ports.size() < count && ::read(out.get(), &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    ports.push_back(static_cast<std::uint16_t>(std::stoi(line)));
    line.clear();
  }
  return ports;
}

// The first IDR slice of an Annex B stream.
std::vector<std::uint8_t> first_idr_of(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> splitter;
  for (auto& nal : webrtc::split_annexb_nal_units(splitter, bytes)) {
    if ((nal[0] & 0x1F) == 5)
      return nal;
  }
  return {};
}

struct StreamedNals {
  std::vector<int> types;
  std::vector<std::uint8_t> first_idr;
};

using capture_phone_program = CaptureSimulator;

TEST_F(capture_phone_program, streams_the_fixture_from_each_phone_of_one_program) {
  const auto fixture = make_live_fixture(folder->path());
  const auto fixture_bytes = kavro::testing::read_file(fixture);
  const auto fixture_idr = first_idr_of(
      std::span(reinterpret_cast<const std::uint8_t*>(fixture_bytes.data()), fixture_bytes.size()));
  ASSERT_FALSE(fixture_idr.empty());
  constexpr std::size_t kPhones = 3;
  auto program = process::spawn(
      process::Command{.program = kavro::testing::binary_dir() / "tests/peers/phonesim",
                       .args = {"--phones", std::to_string(kPhones), "--emulator",
                                std::to_string(adb::kPrivateServerPort), "--live-fps", "20",
                                "--video-units", fixture.string()},
                       .stderr_mode = process::ErrorOutputMode::null});
  ASSERT_TRUE(program) << program.error().text();
  auto out = program->take_stdout();
  const auto ports = read_ports(out, kPhones);
  ASSERT_EQ(ports.size(), kPhones);
  std::vector<std::string> serials;
  for (const auto port : ports) {
    serials.push_back("emulator-" + std::to_string(port - 1));
    ASSERT_TRUE(
        phonesim::wait_for_device_state(adb::kPrivateServerPort, serials.back(), "device", 10s));
    ASSERT_TRUE(adb::register_device_transport(serials.back(), adb::kPrivateServerPort));
  }

  for (const auto& phone : {serials.front(), serials.back()}) {
    const auto [types, first_idr] =
        run([](HostRuntime runtime, std::string phone) -> asio::awaitable<StreamedNals> {
          // Named: g++ 12 destroys a braced temporary argument of a co_await twice.
          mirror::VideoStreamConfig config{.adb_serial = phone,
                                           .video_encoder = std::nullopt,
                                           .startup_timeout = 10s,
                                           .bit_rate = 2000000,
                                           .max_size = 900,
                                           .max_fps = 20,
                                           .key_frame_interval = 1};
          auto stream = co_await start_video_stream(runtime.adb_path, runtime.scrcpy_server_path,
                                                    std::move(config));
          StreamedNals streamed;
          auto& types = streamed.types;
          if (!stream) {
            ADD_FAILURE() << stream.error().text();
            co_return streamed;
          }
          std::vector<std::uint8_t> buffer(65536), splitter;
          std::size_t slices = 0;
          while (slices < 25) {
            auto read = co_await mirror::read_scrcpy_socket(stream->video_socket, buffer);
            if (!read || *read == 0)
              break;
            for (const auto& nal :
                 webrtc::split_annexb_nal_units(splitter, std::span(buffer).first(*read))) {
              types.push_back(nal[0] & 0x1F);
              if (types.back() == 5 && streamed.first_idr.empty())
                streamed.first_idr = nal;
              slices += types.back() == 1 || types.back() == 5;
            }
          }
          (void)co_await mirror::stop_scrcpy_server(std::move(*stream));
          co_return streamed;
        }(runtime(), phone));
    ASSERT_GE(types.size(), 25u) << phone;
    // Parameter sets once at the start, as phone encoders send them, and no delimiters.
    EXPECT_EQ(types[0], 7) << phone;
    EXPECT_EQ(types[1], 8) << phone;
    EXPECT_EQ(types[2], 5) << phone;
    EXPECT_EQ(std::count(types.begin(), types.end(), 9), 0) << phone;
    EXPECT_GE(std::count(types.begin(), types.end(), 5), 2) << phone;
    EXPECT_EQ(first_idr, fixture_idr) << phone;
  }
  EXPECT_TRUE(forwards_become_empty());
}

} // namespace
} // namespace kavro::host::testing
