// A viewer in a process of its own (the viewer program) joins a shard peer and decodes the
// phone's capture: what benchmarks rely on to keep viewers out of the host's process.
#include "core/async/task.hpp"
#include "core/process/spawn.hpp"
#include "host/capture/capture_registry.hpp"
#include "host/capture/shard_fan_out.hpp"
#include "tests/host/capture/simulator/capture_fixture.hpp"
#include "tests/host/capture/simulator/capture_programs.hpp"
#include "tests/peers/viewer/viewer_peer.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/waiting.hpp"
#include "webrtc/connection.hpp"

namespace kavro::host::testing {
namespace {

// Used to accept the offer, to forward the video and to find the track in the viewer's record, so
// the three must agree.
constexpr const char* kViewerDevice = "device-7";

using viewer_program = CaptureSimulator;

// The two processes talk in lines: the program prints its offer, reads the answer from its input,
// then prints one JSON record. Video goes from the simulated phone through the forwarder and the
// peer to the program, whose record is checked at the end.
TEST_F(viewer_program, decodes_the_capture_through_a_shard_peer_and_reports_it) {
  live_video(20, 10);
  // Decodable pictures: the made-up units of the simulator only pass through.
  server->configure([](phonesim::scrcpy::ServerConfig& config) {
    // Appended to the units already configured, not put in their place.
    for (const auto& unit : peers::make_h264_access_units(30))
      config.live.units.emplace_back(unit.begin(), unit.end());
  });
  // Input is piped because the answer goes in that way; error output is discarded because nobody
  // here reads it. The five frames asked for match the count checked in the record.
  auto program = process::spawn(
      process::Command{.program = kavro::testing::binary_dir() / "tests/peers/viewer/viewer",
                       .args = {"--video-sections", "1", "--channel", "zelt-shard-control-v1",
                                "--frames", "5", "--record-ms", "20000"},
                       .stdin_mode = process::InputMode::pipe,
                       .stderr_mode = process::ErrorOutputMode::null});
  ASSERT_TRUE(program) << program.error().text();
  auto in = program->take_stdin();
  auto out = program->take_stdout();

  // The offer has to be read first, since the answer is made from it.
  const auto offer = read_output_line(out);
  ASSERT_FALSE(offer.empty());
  auto accepted = run(webrtc::accept_shard_offer(offer, {kViewerDevice}, {}, 2s));
  ASSERT_TRUE(accepted) << accepted.error().display();
  ASSERT_TRUE(write_input_line(in, accepted->answer_sdp));
  ASSERT_TRUE(run(webrtc::wait_for_shard_connected(*accepted->peer, kavro::testing::kHang)));

  auto watcher = run(subscribe_video_capture(runtime(), serial));
  auto [refresh, refresh_receiver] = refresh_channel();
  // Started only after the peer has connected, and left running while the record is awaited: it
  // supplies the pictures the program has to decode.
  auto forwarder = async::spawn(forward_shard_video(runtime(), kViewerDevice, serial,
                                                    accepted->peer, std::move(refresh_receiver)));

  // Waits for the program's second line. Aborting the forwarder before this could leave the
  // program short of frames.
  const auto record = json::Value::parse(read_output_line(out));
  // The forwarder is told to stop before the peer it writes to is closed.
  forwarder.abort();
  (void)run(webrtc::close_shard_peer(*accepted->peer));
  EXPECT_EQ(record["connected"], true) << record;
  EXPECT_EQ(record["error"], "") << record;
  ASSERT_EQ(record["tracks"].size(), 1u) << record;
  const auto& track = record["tracks"][0];
  EXPECT_EQ(track["kind"], "video");
  // A minimum, as more frames may be decoded before the record is written.
  EXPECT_GE(track["framesDecoded"].get<std::size_t>(), 5u) << record;
  EXPECT_GT(track["packets"].get<std::size_t>(), 0u);
  // The msid carries the device id, which ties the received track to the phone it shows.
  EXPECT_NE(track["msid"].get<std::string>().find(kViewerDevice), std::string::npos) << track;
}

} // namespace
} // namespace kavro::host::testing
