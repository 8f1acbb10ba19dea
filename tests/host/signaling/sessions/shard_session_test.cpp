// A shard session with the webrtcbin viewer: its phone's video by msid, its control and file
// channels, and how it ends.
#include "adb/runner.hpp"
#include "core/clock.hpp"
#include "tests/host/signaling/sessions/shard_fixture.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/test_private_adb.hpp"

namespace kavro::host::testing {
namespace {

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

// A clipboard subscription starts the phone's control session from the file channel's handler,
// on the shared runtime; the viewer's taps then use that session. Its sockets are the
// interactive runtime's, so a tap's socket I/O never waits behind the shared runtime's work, and
// the clipboard still reaches the viewer.
TEST_F(ShardSessionRun, a_session_a_clipboard_subscription_started_does_its_io_on_the_taps_thread) {
  connect();
  ASSERT_TRUE(
      viewer->send(kFileLabel, shard_bytes(R"({"device_id":"device-1","active":true})", 4)));
  ASSERT_TRUE(
      async::testing::eventually([&] { return events.last("SCRCPY_READER_START") != nullptr; }));
  EXPECT_EQ(events.last("CONTROL_SESSION_CREATE")["reason"], "clipboard-subscribe");

  ASSERT_TRUE(viewer->send(kControlLabel, shard_bytes(tap_envelope(1, 12, 34)), true));
  ASSERT_TRUE(server->wait_for([](const auto& record) { return touches_at(record, 12, 34) >= 2; },
                               kavro::testing::kHang));
  ASSERT_TRUE(async::testing::eventually([&] { return latency_phases(1).size() >= 4; }));
  EXPECT_EQ(events.last("CONTROL_SESSION_REUSE")["eventId"], 1);
  const auto slot = run(sessions.slot(serial));
  ASSERT_TRUE(slot->session);
  EXPECT_EQ(async::testing::thread_name_of(slot->session->io_executor()), "kavro-interact");

  ASSERT_TRUE(
      async::testing::eventually([&] { return server->set_device_clipboard("after") > 0; }));
  ASSERT_TRUE(viewer->wait_received(kFileLabel, 1, kavro::testing::kHang));
  const auto clip = viewer->received(kFileLabel)[0].data;
  EXPECT_EQ(std::string(clip.begin(), clip.end()),
            std::string("\x05") + R"({"device_id":"device-1","text":"after"})");
}

// A viewer that starts its next upload while the phone takes the last one slowly. The handler
// takes every frame of the new upload into its file meanwhile, the taps sent between the frames
// on the control channel all reach the phone, the host's memory stays far below the upload, and
// once the phone goes on, the viewer's frames are answered in their order.
TEST_F(ShardSessionRun, an_upload_during_a_slow_push_is_taken_in_while_every_tap_arrives) {
  connect();
  // The first tap starts the phone's control session, before the push holds the phone's adb.
  ASSERT_TRUE(viewer->send(kControlLabel, shard_bytes(tap_envelope(1, 10, 10)), true));
  ASSERT_TRUE(server->wait_for([](const auto& record) { return touches_at(record, 10, 10) >= 2; },
                               kavro::testing::kHang));

  const auto held = Uuid::new_v4();
  ASSERT_NO_FATAL_FAILURE(start_slow_push(held, "held.bin"));
  // Answered in its turn: after the upload ended before it.
  ASSERT_TRUE(viewer->send(kFileLabel, {8}));

  constexpr std::uint64_t kUpload = 64ULL << 20;
  constexpr std::uint64_t kTapEvery = 2ULL << 20;
  const auto upload = Uuid::new_v4();
  ASSERT_TRUE(viewer->send(kFileLabel, shard_bytes(file_begin(upload, "upload.bin", kUpload), 1)));
  const long resident_before = kavro::testing::reset_peak_kib();
  crypto::Sha256 sent;
  std::string content(kLargestChunk, '\0');
  std::int64_t taps = 1;
  for (std::uint64_t offset = 0; offset < kUpload; offset += kLargestChunk) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kLargestChunk, kUpload - offset));
    for (std::size_t i = 0; i < size; ++i)
      content[i] = static_cast<char>((offset + i) * 131 >> 7);
    const std::string_view piece(content.data(), size);
    sent.update(piece);
    // As a browser does: the next frame once what waits to leave has fallen low.
    ASSERT_TRUE(viewer->wait_buffered_at_most(kFileLabel, 1 << 20, kavro::testing::kHang));
    ASSERT_TRUE(viewer->send(kFileLabel, id_frame(2, upload, piece))) << offset;
    if ((offset + size) / kTapEvery != offset / kTapEvery) {
      ++taps;
      ASSERT_TRUE(viewer->send(
          kControlLabel, shard_bytes(tap_envelope(taps, static_cast<int>(100 + taps), 20)), true));
    }
  }
  ASSERT_TRUE(viewer->send(kFileLabel, id_frame(3, upload)));
  const std::string sent_digest = sent.finish_hex();

  // Every frame is in the upload's file, and the first upload is still on its way to the phone.
  std::optional<std::filesystem::path> file;
  ASSERT_TRUE(async::testing::eventually(
      [&] {
        file = upload_file(upload, "upload.bin");
        std::error_code error;
        return file && std::filesystem::file_size(*file, error) == kUpload;
      },
      kavro::testing::kHang));
  const long resident_peak = kavro::testing::status_kib("VmHWM");
  EXPECT_EQ(file_digest(*file), sent_digest);
  EXPECT_TRUE(viewer->received(kFileLabel).empty());
  ASSERT_TRUE(phone_upload("_held.bin"));
  EXPECT_LT(phone_upload("_held.bin")->size, 4u << 20);
  EXPECT_FALSE(phone_upload("_upload.bin"));

  EXPECT_EQ(taps, 1 + static_cast<std::int64_t>(kUpload / kTapEvery));
  for (std::int64_t tap = 2; tap <= taps; ++tap) {
    ASSERT_TRUE(server->wait_for(
        [&](const auto& record) {
          return touches_at(record, static_cast<std::uint32_t>(100 + tap), 20) >= 2;
        },
        kavro::testing::kHang))
        << tap;
    ASSERT_TRUE(async::testing::eventually([&] { return latency_phases(tap).size() >= 4; }));
    EXPECT_EQ(latency_phases(tap),
              (std::vector<std::string>{"RECEIVE", "QUEUE_ENTER", "LOCK_ACQUIRED", "EXECUTE_END"}))
        << tap;
  }
  const long grown_kib = resident_peak - resident_before;
  std::printf("resident memory while the %llu MiB upload came in: %ld KiB at most above the %ld "
              "KiB before\n",
              static_cast<unsigned long long>(kUpload >> 20), grown_kib, resident_before);
  RecordProperty("peak_resident_growth_kib", std::to_string(grown_kib));
  // What the host may hold of unread messages, with room for the stack's own buffers and the
  // viewer's in this process; far below the upload, which never sat in memory whole.
  EXPECT_LT(grown_kib, 2 * kHeldMessageKib);

  // The phone goes on: the answers come in the order of the frames they answer, the second
  // upload delivered whole.
  phone->set_sync_rate(0);
  ASSERT_TRUE(viewer->wait_received(kFileLabel, 3, kavro::testing::kHang));
  const auto answers = viewer->received(kFileLabel);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].data, shard_file_status_frame({held, TransferStatus::success, {}}));
  EXPECT_EQ(answers[1].data, capabilities_frame());
  EXPECT_EQ(answers[2].data, shard_file_status_frame({upload, TransferStatus::success, {}}));
  std::optional<phonesim::FileOp> delivered;
  for (const auto& op : phone->record().files) {
    if (op.op == "SEND" && op.path.ends_with("_upload.bin"))
      delivered = op;
  }
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->size, kUpload);
  EXPECT_EQ(delivered->sha256, sent_digest);
  EXPECT_FALSE(upload_file(upload, "upload.bin"));
}

// The delivery lane belongs to the file channel's handler: stopping the session abandons a push
// under way, deletes every upload of the session and answers nothing.
TEST_F(ShardSessionRun, stopping_the_session_during_a_delivery_deletes_its_uploads_unanswered) {
  connect();
  const auto held = Uuid::new_v4();
  ASSERT_NO_FATAL_FAILURE(start_slow_push(held, "held.bin"));
  // One more upload, open in the table while the first is on its way.
  const auto open = Uuid::new_v4();
  ASSERT_TRUE(viewer->send(kFileLabel, shard_bytes(file_begin(open, "open.bin", 10), 1)));
  ASSERT_TRUE(viewer->send(kFileLabel, id_frame(2, open, "12345")));
  ASSERT_TRUE(async::testing::eventually([&] {
    std::error_code error;
    auto file = upload_file(open, "open.bin");
    return file && std::filesystem::file_size(*file, error) == 5;
  }));
  ASSERT_TRUE(upload_file(held, "held.bin"));

  stream.abort();
  ASSERT_TRUE(async::testing::eventually([&] { return stream.is_finished(); }));
  EXPECT_TRUE(async::testing::eventually(
      [&] { return !upload_file(held, "held.bin") && !upload_file(open, "open.bin"); }));
  EXPECT_TRUE(no_peer_left());
  // The phone now takes at speed what reaches it, and the program runs one adb command for a
  // phone at a time: a push still alive would have ended before this one runs.
  phone->set_sync_rate(0);
  auto client = adb::AdbClient::create(adb(), std::chrono::seconds(30));
  ASSERT_TRUE(client);
  std::vector<std::string> marker{"get-state"};
  ASSERT_TRUE(run(adb::run_adb_for_serial(*client, serial, std::move(marker))));
  for (const auto& op : phone->record().files)
    EXPECT_FALSE(op.op == "SEND" && op.path.ends_with("_held.bin")) << op.path;
  EXPECT_TRUE(viewer->received(kFileLabel).empty());
}

} // namespace
} // namespace kavro::host::testing
