// A shard session with the webrtcbin viewer: its phone's video by msid, its control and file
// channels, and how it ends.
#include "core/async/task.hpp"
#include "core/clock.hpp"
#include "host/channels/file_channel.hpp"
#include "host/signaling/sessions/session_fixture.hpp"
#include "support/waiting.hpp"

#include <algorithm>

namespace kavro::host::testing {
namespace {

constexpr const char* kShardDevice = "device-1";
constexpr const char* kControlLabel = "zelt-shard-control-v1";
constexpr const char* kFileLabel = "zelt-shard-file-v1";

std::vector<std::uint8_t> shard_bytes(std::string_view text, std::uint8_t type = 0) {
  std::vector<std::uint8_t> out;
  if (type != 0)
    out.push_back(type);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::vector<std::uint8_t> id_frame(std::uint8_t type, const Uuid& id,
                                   std::string_view content = {}) {
  std::vector<std::uint8_t> out{type};
  out.insert(out.end(), id.bytes().begin(), id.bytes().end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

class ShardSessionRun : public ViewerSessionSimulator {
public:
  void TearDown() override {
    stream.abort();
    viewer.reset();
    ViewerSessionSimulator::TearDown();
  }

  // Offers the phone, applies the answer and waits until frames decode.
  void connect(bool can_control = true, bool can_upload = true) {
    decodable_live_video();
    viewer = std::make_unique<peers::ViewerPeer>(
        peers::ViewerOptions{.video_sections = 1, .channels = {kControlLabel, kFileLabel}});
    auto session =
        shard_session({{kShardDevice, serial, can_control, can_upload}}, viewer->make_offer());
    stream = async::spawn(run_shard_stream(std::move(session), shard_options()));
    auto answer = next_signal();
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)["type"], "shard_answer");
    ASSERT_EQ((*answer)["session_id"], session_id.to_string());
    ASSERT_TRUE(viewer->apply_answer((*answer)["sdp"].get<std::string>())) << viewer->error();
    const bool decoded = viewer->wait_frames(1, 3, kavro::testing::kHang);
    if (!decoded) {
      for (const auto& name : events.names())
        std::printf("event %s\n", name.c_str());
      for (const auto& track : viewer->tracks())
        std::printf("track %s packets %zu frames %zu\n", track.msid.c_str(), track.packets,
                    track.frames_decoded);
    }
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(viewer->wait_channel_open(kFileLabel, kavro::testing::kHang));
    ASSERT_TRUE(viewer->wait_channel_open(kControlLabel, kavro::testing::kHang));
  }

  // The CONTROL_LATENCY phases of one event id, in order.
  std::vector<std::string> latency_phases(std::int64_t event_id) {
    std::vector<std::string> phases;
    for (const auto& [name, details] : events.all()) {
      if (name == "CONTROL_LATENCY" && details["eventId"] == event_id &&
          details.contains("deviceId") && details["deviceId"] == kShardDevice &&
          details.contains("ack") ==
              (details["phase"] != "QUEUE_ENTER" && details["phase"] != "LOCK_ACQUIRED"))
        phases.push_back(details["phase"].get<std::string>());
    }
    return phases;
  }

  std::unique_ptr<peers::ViewerPeer> viewer;
  async::AbortOnDrop<void> stream;
};

TEST_F(ShardSessionRun, streams_its_phone_under_the_device_id_as_msid) {
  connect();
  const auto tracks = viewer->tracks();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].msid, kShardDevice);
  EXPECT_GE(tracks[0].frames_decoded, 3u);
  EXPECT_EQ(events.last("SHARD_ANSWER_CREATED")["deviceCount"], 1);
  EXPECT_NE(events.last("SHARD_ANSWER_QUEUED"), nullptr);
  EXPECT_EQ(events.last("SHARD_SESSION_FAILED"), nullptr);
}

TEST_F(ShardSessionRun, a_cancelled_session_sends_nothing_and_leaves_no_peer) {
  connect();
  stream.abort();
  ASSERT_TRUE(async::testing::eventually([&] { return stream.is_finished(); }));
  EXPECT_TRUE(no_peer_left());
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(events.last("SHARD_SESSION_FAILED"), nullptr);
  EXPECT_EQ(events.last("SHARD_SESSION_ENDED"), nullptr);
}

TEST_F(ShardSessionRun, a_closed_writer_fails_the_session_twice_in_the_log) {
  viewer = std::make_unique<peers::ViewerPeer>(
      peers::ViewerOptions{.video_sections = 1, .channels = {kControlLabel}});
  auto session = shard_session({{kShardDevice, serial, true, true}}, viewer->make_offer());
  outgoing.reset();
  run(run_shard_stream(std::move(session), shard_options()));
  std::size_t failures = 0;
  for (const auto& [name, details] : events.all()) {
    if (name == "SHARD_SESSION_FAILED") {
      ++failures;
      EXPECT_EQ(details["reason"], "signaling writer unavailable");
    }
  }
  EXPECT_EQ(failures, 2u);
  EXPECT_TRUE(no_peer_left());
}

TEST_F(ShardSessionRun, a_tap_envelope_reaches_the_phone_with_its_latency_records) {
  connect();
  const auto sent_at = now_unix_millis();
  const std::string tap = R"({"device_id":"device-1","sequence":1,"viewer_sent_at_ms":)" +
                          std::to_string(sent_at) +
                          R"(,"event":{"type":"tap","payload":{"x":12,"y":34}}})";
  ASSERT_TRUE(viewer->send(kControlLabel, shard_bytes(tap), true));
  // A tap is a press and a release: the count is taken once the phone has read both.
  ASSERT_TRUE(server->wait_for(
      [](const auto& record) {
        return std::count_if(
                   record.controls.begin(), record.controls.end(),
                   [](const auto& control) { return control.x == 12 && control.y == 34; }) >= 2;
      },
      kavro::testing::kHang));
  ASSERT_TRUE(async::testing::eventually([&] { return latency_phases(1).size() >= 4; }));
  const auto controls = server->record().controls.size();
  EXPECT_EQ(latency_phases(1),
            (std::vector<std::string>{"RECEIVE", "QUEUE_ENTER", "LOCK_ACQUIRED", "EXECUTE_END"}));
  const auto receive = events.all();
  for (const auto& [name, details] : receive) {
    if (name == "CONTROL_LATENCY" && details["phase"] == "EXECUTE_END" &&
        details.contains("success")) {
      EXPECT_EQ(details["success"], true);
    }
    if (name == "CONTROL_LATENCY" && details["phase"] == "RECEIVE") {
      EXPECT_EQ(details["viewerSentTimestampMs"], sent_at);
      EXPECT_EQ(details["event"], "tap");
    }
  }
  // The same sequence again, and a refresh request, execute nothing more.
  ASSERT_TRUE(viewer->send(kControlLabel, shard_bytes(tap), true));
  ASSERT_TRUE(
      viewer->send(kControlLabel, shard_bytes(R"(["device-1",7,null,null,{"type":"wake"},true])")));
  ASSERT_TRUE(async::testing::eventually([&] {
    const auto all = events.all();
    return std::count_if(all.begin(), all.end(), [](const auto& event) {
             return event.first == "CONTROL_LATENCY" && event.second["phase"] == "RECEIVE";
           }) >= 2;
  }));
  ASSERT_TRUE(async::testing::eventually([&] {
    const auto all = events.all();
    return std::count_if(all.begin(), all.end(), [](const auto& event) {
             return event.first == "VIDEO_WEBRTC_WRITE" &&
                    event.second["writePath"] == "refresh-bootstrap";
           }) >= 1;
  }));
  EXPECT_EQ(server->record().controls.size(), controls);
  EXPECT_EQ(latency_phases(7), std::vector<std::string>{});
}

TEST_F(ShardSessionRun, file_frames_that_break_a_rule_get_nothing_back) {
  connect();
  const auto id = Uuid::new_v4();
  auto id_frame_of_length = [&](std::uint8_t type, std::size_t length) {
    auto frame = id_frame(type, id, "z");
    frame.resize(length, 'z');
    return frame;
  };
  const std::string begin =
      R"({"transfer_id":")" + id.to_string() +
      R"(","device_id":"device-1","file_name":"a.jpg","kind":"file","size":5})";
  // An open transfer that a broken end or cancel, taken as a whole one, would answer for.
  ASSERT_TRUE(viewer->send(kFileLabel, shard_bytes(begin, 1)));
  ASSERT_TRUE(viewer->send(kFileLabel, id_frame(2, id, "hel")));
  // Each would draw an answer if it were taken: a capability reply or an upload status.
  const std::vector<std::vector<std::uint8_t>> broken{
      {8, 0},
      id_frame_of_length(3, 16),
      id_frame_of_length(3, 18),
      id_frame_of_length(7, 16),
      id_frame_of_length(7, 18),
      id_frame_of_length(2, 17),
      shard_bytes(begin + " x", 1),
      {0, 8},
      shard_bytes(R"({"transfer_id":"x"})", 5),
      shard_bytes(R"({"transfer_id":"x","status":"success"})", 6),
      {200, 8},
  };
  for (const auto& frame : broken)
    ASSERT_TRUE(viewer->send(kFileLabel, frame));
  // Frames are handled in order on an ordered channel: anything the broken ones drew back would
  // arrive before the answers to the well-formed cancel and query at the end.
  ASSERT_TRUE(viewer->send(kFileLabel, id_frame(7, id)));
  ASSERT_TRUE(viewer->send(kFileLabel, {8}));
  ASSERT_TRUE(viewer->wait_received(kFileLabel, 2, kavro::testing::kHang));
  const auto received = viewer->received(kFileLabel);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].data, shard_file_status_frame({id, TransferStatus::cancelled, {}}));
  EXPECT_EQ(received[1].data, capabilities_frame());
}

TEST_F(ShardSessionRun, file_channel_answers_capabilities_relays_the_clipboard_and_delivers) {
  connect();
  ASSERT_TRUE(viewer->send(kFileLabel, {8}));
  ASSERT_TRUE(viewer->wait_received(kFileLabel, 1, kavro::testing::kHang));
  const auto reply = viewer->received(kFileLabel)[0].data;
  EXPECT_EQ(std::string(reply.begin(), reply.end()),
            std::string("\x08") + R"({"media_result":true,"version":1})");
  EXPECT_EQ(reply.size(), 34u);

  ASSERT_TRUE(
      viewer->send(kFileLabel, shard_bytes(R"({"device_id":"device-1","active":true})", 4)));
  ASSERT_TRUE(
      async::testing::eventually([&] { return events.last("SCRCPY_READER_START") != nullptr; }));
  EXPECT_EQ(events.last("CONTROL_SESSION_CREATE")["reason"], "clipboard-subscribe");
  ASSERT_TRUE(
      async::testing::eventually([&] { return server->set_device_clipboard("hi 你") > 0; }));
  ASSERT_TRUE(viewer->wait_received(kFileLabel, 2, kavro::testing::kHang));
  const auto clip = viewer->received(kFileLabel)[1].data;
  EXPECT_EQ(std::string(clip.begin(), clip.end()),
            std::string("\x05") + R"({"device_id":"device-1","text":"hi 你"})");

  // A name the phone's shell must take as one word, and nothing else run.
  const auto id = Uuid::new_v4();
  const std::string begin = R"({"transfer_id":")" + id.to_string() +
                            R"(","device_id":"device-1","file_name":"a';reboot;'.jpg",)"
                            R"("kind":"file","size":5})";
  ASSERT_TRUE(viewer->send(kFileLabel, shard_bytes(begin, 1)));
  ASSERT_TRUE(viewer->send(kFileLabel, id_frame(2, id, "hel")));
  ASSERT_TRUE(viewer->send(kFileLabel, id_frame(2, id, "lo")));
  ASSERT_TRUE(viewer->send(kFileLabel, id_frame(3, id)));
  ASSERT_TRUE(viewer->wait_received(kFileLabel, 3, kavro::testing::kHang));
  const auto status = viewer->received(kFileLabel)[2].data;
  EXPECT_EQ(std::string(status.begin(), status.end()), std::string("\x06") + R"({"transfer_id":")" +
                                                           id.to_string() +
                                                           R"(","status":"success"})");
  const auto record = phone->record();
  std::optional<phonesim::FileOp> pushed;
  for (const auto& op : record.files) {
    if (op.op == "SEND" && op.path.starts_with("/sdcard/Download/Quon/"))
      pushed = op;
  }
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(pushed->path.ends_with("_a';reboot;'.jpg")) << pushed->path;
  EXPECT_EQ(pushed->content, "hello");
  bool scanned = false;
  for (const auto& line : record.shell) {
    EXPECT_EQ(std::find(line.args.begin(), line.args.end(), "reboot"), line.args.end())
        << line.line;
    if (line.args.size() == 6 && line.args[0] == "am" && line.args[1] == "broadcast") {
      scanned = true;
      EXPECT_EQ(line.args[5], "file://" + pushed->path);
    }
  }
  EXPECT_TRUE(scanned);
  // The private upload folder holds nothing once the upload is delivered.
  std::size_t left = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(folder->path() / "cache" / "temp"))
    left += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, 0u);
}

} // namespace
} // namespace kavro::host::testing
