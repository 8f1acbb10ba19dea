// A shard viewer's file channel beside its control channel, with the webrtcbin viewer and
// simulated phones: whatever the file side waits on (a push the phone takes slowly, answers
// owed behind it, a phone's control session starting for a subscription, a handler that failed),
// the viewer's taps reach the phones, the host goes on acknowledging what the viewer sends, and
// what the viewer sent is delivered and answered in order.
#include "tests/host/channels/write_gate.hpp"
#include "tests/host/signaling/sessions/shard_fixture.hpp"

#include <stdexcept>

namespace kavro::host::testing {
namespace {

using Frame = std::vector<std::uint8_t>;

ShardFileStatus status_of(const Uuid& id, TransferStatus status,
                          std::optional<std::string> reason = std::nullopt) {
  return {id, status, std::move(reason)};
}

// Frames that each draw one answer, in turn a capability query, a cancel of an id never begun
// and a begin refused for its name; `answers` gets what each draws, in order.
std::vector<Frame> answer_producing_frames(std::size_t count, std::vector<Frame>& answers) {
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < count; ++i) {
    const auto id = Uuid::new_v4();
    switch (i % 3) {
    case 0:
      frames.push_back({8});
      answers.push_back(capabilities_frame());
      break;
    case 1:
      frames.push_back(id_frame(7, id));
      answers.push_back(shard_file_status_frame(status_of(id, TransferStatus::cancelled)));
      break;
    default:
      frames.push_back(shard_bytes(file_begin(id, "../x.bin", 10), 1));
      answers.push_back(shard_file_status_frame(
          status_of(id, TransferStatus::failure, std::string("invalid_file_name"))));
      break;
    }
  }
  return frames;
}

// The content of upload `index`, of `size` bytes.
std::string upload_content(std::size_t index, std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    content[i] = static_cast<char>((i * 131 + index * 7) >> 3);
  return content;
}

class ShardFileChannel : public ShardSessionRun {
public:
  // An upload of `size` bytes to phone A, paced as a browser paces it unless `paced` is false
  // (then all of it is handed to the viewer at once); a tap to phone B is sent after every
  // `tap_every` bytes, its x one more than the last one's. Gives the content's digest.
  std::string upload_with_taps(const Uuid& id, std::string_view name, std::uint64_t size,
                               std::uint64_t tap_every, std::int64_t& taps, bool paced = true) {
    EXPECT_TRUE(viewer->send(kFileLabel, shard_bytes(file_begin(id, name, size), 1)));
    crypto::Sha256 sent;
    for (std::uint64_t offset = 0; offset < size; offset += kLargestChunk) {
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(kLargestChunk, size - offset));
      const std::string piece = upload_content(static_cast<std::size_t>(offset), length);
      sent.update(piece);
      if ((paced && !viewer->wait_buffered_at_most(kFileLabel, 1 << 20, kavro::testing::kHang)) ||
          !viewer->send(kFileLabel, id_frame(2, id, piece))) {
        ADD_FAILURE() << "the viewer could not send the chunk at " << offset;
        return {};
      }
      if ((offset + length) / tap_every != offset / tap_every)
        tap_second_phone(++taps);
    }
    EXPECT_TRUE(viewer->send(kFileLabel, id_frame(3, id)));
    return sent.finish_hex();
  }

  void tap_second_phone(std::int64_t sequence) {
    EXPECT_TRUE(viewer->send(
        kControlLabel,
        shard_bytes(tap_envelope(sequence, static_cast<int>(100 + sequence), 20, kSecondDevice)),
        true));
  }
  // Phone B read the press and release of taps 1 to `taps`, in order.
  bool second_phone_tapped(std::int64_t taps) {
    return second_server->wait_for(
        [&](const auto& record) { return record.controls.size() >= 2 * std::size_t(taps); },
        kavro::testing::kHang);
  }
  static std::vector<std::uint32_t> expected_touches(std::int64_t taps) {
    std::vector<std::uint32_t> xs;
    for (std::int64_t tap = 1; tap <= taps; ++tap)
      xs.insert(xs.end(), 2, static_cast<std::uint32_t>(100 + tap));
    return xs;
  }

  // Once every byte of the upload is in its file: its digest.
  std::string uploaded_digest(const Uuid& id, std::string_view name, std::uint64_t size) {
    std::optional<std::filesystem::path> file;
    EXPECT_TRUE(async::testing::eventually(
        [&] {
          file = upload_file(id, name);
          std::error_code error;
          return file && std::filesystem::file_size(*file, error) == size;
        },
        kavro::testing::kHang));
    return file ? file_digest(*file) : std::string();
  }

  // The data of what the viewer received on the file channel once `count` messages came.
  std::vector<Frame> file_answers(std::size_t count) {
    EXPECT_TRUE(viewer->wait_received(kFileLabel, count, kavro::testing::kHang));
    std::vector<Frame> data;
    for (const auto& message : viewer->received(kFileLabel))
      data.push_back(message.data);
    return data;
  }
  // An upload's file in the handler's private folder by the name the viewer gave.
  bool upload_file_named(std::string_view name) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder->path() / "cache" / "temp",
                                                                 error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->path().filename().string().ends_with("-" + std::string(name)))
        return true;
    }
    return false;
  }
  std::size_t lost_replies() {
    std::size_t lost = 0;
    for (const auto& [name, details] : events.all())
      lost += name == "SHARD_FILE_REPLY_FAILED" ? 1 : 0;
    return lost;
  }
};

// What keeps phone A's side of the file channel busy while the viewer taps phone B.
struct Busy {
  const char* name;
  // A clipboard subscription whose start of phone A's control session waits for a byte that
  // the phone withholds; otherwise a push the phone takes at a KiB a second.
  bool subscription;
};

class ShardFileSideBusy : public ShardFileChannel, public ::testing::WithParamInterface<Busy> {};

// The viewer sends 200 answer-producing frames and a 16 MiB upload while phone A's side waits,
// and taps phone B meanwhile: every tap reaches B in order while A's side still waits, the upload
// is taken in whole, and the answers come in the order of the frames.
TEST_P(ShardFileSideBusy, taps_to_another_phone_all_arrive_in_order_meanwhile) {
  ASSERT_NO_FATAL_FAILURE(add_second_phone());
  ASSERT_NO_FATAL_FAILURE(connect_both());
  std::int64_t taps = 1;
  tap_second_phone(taps);
  ASSERT_TRUE(second_phone_tapped(taps));

  const auto held = Uuid::new_v4();
  std::size_t launches = 0;
  if (GetParam().subscription) {
    launches = server->record().launches.size();
    server->configure([](auto& config) { config.withhold_dummy_byte = true; });
    ASSERT_TRUE(
        viewer->send(kFileLabel, shard_bytes(R"({"device_id":"device-1","active":true})", 4)));
    ASSERT_TRUE(async::testing::eventually([&] {
      return events.last("CONTROL_SESSION_CREATE") != nullptr &&
             server->record().launches.size() > launches;
    }));
  } else {
    ASSERT_NO_FATAL_FAILURE(start_slow_push(held, "held.bin"));
  }

  std::vector<Frame> expected;
  if (!GetParam().subscription)
    expected.push_back(shard_file_status_frame(status_of(held, TransferStatus::success)));
  for (const auto& frame : answer_producing_frames(200, expected))
    ASSERT_TRUE(viewer->send(kFileLabel, frame));
  constexpr std::uint64_t kUpload = 16ULL << 20;
  const auto upload = Uuid::new_v4();
  const auto digest = upload_with_taps(upload, "upload.bin", kUpload, 1 << 20, taps);
  ASSERT_FALSE(HasFailure());
  expected.push_back(shard_file_status_frame(status_of(upload, TransferStatus::success)));

  ASSERT_TRUE(second_phone_tapped(taps));
  EXPECT_EQ(touch_xs(second_server->record()), expected_touches(taps));
  EXPECT_EQ(taps, 1 + static_cast<std::int64_t>(kUpload >> 20));
  // Phone A's side still waits.
  if (GetParam().subscription) {
    EXPECT_EQ(events.last("SCRCPY_READER_START"), nullptr);
    const auto started = server->record().launches;
    ASSERT_GT(started.size(), launches);
    EXPECT_FALSE(started[launches].exit_code.has_value());
  } else {
    ASSERT_TRUE(phone_upload("_held.bin"));
    EXPECT_LT(phone_upload("_held.bin")->size, 4u << 20);
  }
  if (!GetParam().subscription)
    EXPECT_EQ(uploaded_digest(upload, "upload.bin", kUpload), digest);

  phone->set_sync_rate(0);
  EXPECT_EQ(file_answers(expected.size()), expected);
  EXPECT_EQ(lost_replies(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Busy, ShardFileSideBusy,
                         ::testing::Values(Busy{"behind_a_slow_push", false},
                                           Busy{"starting_a_session_for_a_subscription", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A push that lasts as long as the case does, with more sent meanwhile than the host may hold of
// the file channel: the host takes it all in and acknowledges every byte, again and again,
// however long the push goes on, so the association never comes near its retransmission limit;
// the taps go through, and once the phone takes the push everything is answered in order.
TEST_F(ShardFileChannel, a_slow_push_never_stops_the_host_acknowledging_the_viewer) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(viewer->send(kControlLabel, shard_bytes(tap_envelope(1, 10, 10)), true));
  ASSERT_TRUE(server->wait_for([](const auto& record) { return touches_at(record, 10, 10) >= 2; },
                               kavro::testing::kHang));
  const auto held = Uuid::new_v4();
  ASSERT_NO_FATAL_FAILURE(start_slow_push(held, "held.bin"));

  std::vector<Frame> expected{shard_file_status_frame(status_of(held, TransferStatus::success))};
  constexpr std::uint64_t kUpload = 8ULL << 20;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const auto& frame : answer_producing_frames(200, expected))
      ASSERT_TRUE(viewer->send(kFileLabel, frame));
    const auto upload = Uuid::new_v4();
    const std::string content = upload_content(static_cast<std::size_t>(round), kUpload);
    ASSERT_TRUE(viewer->send(kFileLabel, shard_bytes(file_begin(upload, "round.bin", kUpload), 1)));
    for (std::size_t at = 0; at < content.size(); at += kLargestChunk)
      ASSERT_TRUE(viewer->send(
          kFileLabel, id_frame(2, upload, std::string_view(content).substr(at, kLargestChunk))));
    ASSERT_TRUE(viewer->send(kFileLabel, id_frame(3, upload)));
    expected.push_back(shard_file_status_frame(status_of(upload, TransferStatus::success)));
    // Everything the viewer sent has left it: the host took it in.
    ASSERT_TRUE(viewer->wait_buffered_at_most(kFileLabel, 0, kavro::testing::kHang));
    const int x = 20 + round;
    ASSERT_TRUE(viewer->send(kControlLabel, shard_bytes(tap_envelope(2 + round, x, 10)), true));
    ASSERT_TRUE(server->wait_for(
        [&](const auto& record) { return touches_at(record, static_cast<std::uint32_t>(x), 10); },
        kavro::testing::kHang));
  }
  ASSERT_TRUE(phone_upload("_held.bin"));
  EXPECT_LT(phone_upload("_held.bin")->size, 4u << 20);
  EXPECT_EQ(events.last("SHARD_SESSION_FAILED"), nullptr);

  phone->set_sync_rate(0);
  EXPECT_EQ(file_answers(expected.size()), expected);
  EXPECT_EQ(lost_replies(), 0u);
}

// The handler of the file channel fails (here the free-space query throws): the channel is closed
// with the fault's text in the log, what the viewer had sent on it no longer waits for a reader,
// and the taps go on reaching the phone.
TEST_F(ShardFileChannel, a_failed_file_handler_closes_its_channel_and_the_taps_go_on) {
  ASSERT_NO_FATAL_FAILURE(
      connect_shard({{kShardDevice, serial, true, true}}, [](ShardSessionOptions& options) {
        options.files.delivery.free_space =
            [](const std::filesystem::path&) -> std::optional<std::uint64_t> {
          throw std::runtime_error("the free-space query failed");
        };
      }));
  ASSERT_TRUE(viewer->send(kControlLabel, shard_bytes(tap_envelope(1, 10, 10)), true));
  ASSERT_TRUE(server->wait_for([](const auto& record) { return touches_at(record, 10, 10) >= 2; },
                               kavro::testing::kHang));

  const auto id = Uuid::new_v4();
  ASSERT_TRUE(viewer->send(kFileLabel, shard_bytes(file_begin(id, "a.bin", 1 << 20), 1)));
  // More frames than the file queue holds, sent before the channel closes; the sends after may
  // fail.
  const std::string piece(64, 'p');
  for (std::size_t i = 0; i < 2 * webrtc::kShardFileQueueCapacity; ++i)
    (void)viewer->send(kFileLabel, id_frame(2, id, piece));

  ASSERT_TRUE(viewer->wait_channel_closed(kFileLabel, kavro::testing::kHang));
  const auto closed = events.last("SHARD_FILE_CHANNEL_CLOSED");
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed["reason"], "task failed: the free-space query failed");
  EXPECT_EQ(closed["sessionId"], session_id.to_string());

  for (int tap = 2; tap <= 11; ++tap)
    ASSERT_TRUE(viewer->send(kControlLabel, shard_bytes(tap_envelope(tap, 10 + tap, 10)), true));
  ASSERT_TRUE(server->wait_for([](const auto& record) { return touches_at(record, 21, 10) >= 2; },
                               kavro::testing::kHang));
  std::vector<std::uint32_t> xs;
  for (const auto x : touch_xs(server->record()))
    if (x > 10)
      xs.push_back(x);
  std::vector<std::uint32_t> expected_xs;
  for (std::uint32_t x = 12; x <= 21; ++x)
    expected_xs.insert(expected_xs.end(), 2, x);
  EXPECT_EQ(xs, expected_xs);
  EXPECT_EQ(events.last("SHARD_SESSION_FAILED"), nullptr);
}

// Seventy small uploads right behind one the phone takes slowly: each ended upload waits for its
// turn (none is refused as if it were still open), and every one reaches the phone whole, in the
// order sent, answered in that order.
TEST_F(ShardFileChannel, seventy_uploads_behind_a_slow_one_all_reach_the_phone_in_order) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto held = Uuid::new_v4();
  ASSERT_NO_FATAL_FAILURE(start_slow_push(held, "held.bin"));

  constexpr std::size_t kUploads = 70;
  std::vector<Frame> expected{shard_file_status_frame(status_of(held, TransferStatus::success))};
  std::vector<std::string> digests;
  for (std::size_t i = 0; i < kUploads; ++i) {
    const auto id = Uuid::new_v4();
    const std::string name = "up_" + std::to_string(100 + i) + ".bin";
    const std::string content = upload_content(i, 1000 + 37 * i);
    ASSERT_TRUE(viewer->send(kFileLabel, shard_bytes(file_begin(id, name, content.size()), 1)));
    ASSERT_TRUE(viewer->send(kFileLabel, id_frame(2, id, content)));
    ASSERT_TRUE(viewer->send(kFileLabel, id_frame(3, id)));
    expected.push_back(shard_file_status_frame(status_of(id, TransferStatus::success)));
    digests.push_back(crypto::sha256_hex(content));
  }
  // All of them wait for the slow one, none answered yet.
  ASSERT_TRUE(async::testing::eventually([&] {
    std::size_t waiting = 0;
    for (std::size_t i = 0; i < kUploads; ++i)
      waiting += upload_file_named("up_" + std::to_string(100 + i) + ".bin") ? 1 : 0;
    return waiting == kUploads;
  }));
  EXPECT_TRUE(viewer->received(kFileLabel).empty());

  phone->set_sync_rate(0);
  EXPECT_EQ(file_answers(expected.size()), expected);
  std::vector<std::string> delivered;
  for (const auto& op : phone->record().files) {
    if (op.op == "SEND" && op.path.find("_up_") != std::string::npos)
      delivered.push_back(op.path.substr(op.path.find("_up_") + 1) + " " + op.sha256);
  }
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < kUploads; ++i)
    sent.push_back("up_" + std::to_string(100 + i) + ".bin " + digests[i]);
  EXPECT_EQ(delivered, sent);
}

// The disk holds the file side (the first chunk's write waits) while the viewer hands over more
// than the host may hold of the file channel and taps phone B after each MiB. The host closes its
// receive window and goes on taking in packets: it answers the viewer's window probes, for longer
// than the viewer would wait unanswered, and the association stays up. Once the disk goes on,
// every byte of the upload reaches phone A and every tap reaches phone B, in order.
TEST_F(ShardFileChannel, a_held_disk_closes_the_window_and_the_association_outlasts_the_hold) {
  const auto gate = std::make_shared<WriteGate>();
  const OpenAtExit open_at_exit{*gate};
  viewer_retransmission = peers::kImpatientSctp;
  ASSERT_NO_FATAL_FAILURE(add_second_phone());
  ASSERT_NO_FATAL_FAILURE(connect_shard(
      {{kShardDevice, serial, true, true}, {kSecondDevice, second_serial, true, true}},
      [gate](ShardSessionOptions& options) {
        options.files.delivery.write_chunk = [gate](int fd, std::string_view bytes) {
          return gate->write(fd, bytes);
        };
      }));
  std::int64_t taps = 1;
  tap_second_phone(taps);
  ASSERT_TRUE(second_phone_tapped(taps));

  gate->close();
  constexpr std::uint64_t kUpload = 24ULL << 20;
  const auto id = Uuid::new_v4();
  const auto digest = upload_with_taps(id, "held.bin", kUpload, 1 << 20, taps, false);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(async::testing::eventually([&] { return gate->waiting() == 1; }));
  ASSERT_TRUE(viewer->wait_sctp_traffic(kavro::testing::kHang, [](const auto& traffic) {
    return traffic.aborted || traffic.window_probes >= peers::kProbesPastImpatientLimit;
  }));
  ASSERT_FALSE(viewer->sctp_traffic().aborted);
  EXPECT_EQ(gate->waiting(), 1u);
  EXPECT_GT(viewer->buffered_amount(kFileLabel), 0u);

  gate->open();
  EXPECT_EQ(file_answers(1),
            std::vector<Frame>{shard_file_status_frame(status_of(id, TransferStatus::success))});
  std::vector<std::string> delivered;
  for (const auto& op : phone->record().files) {
    if (op.op == "SEND" && op.path.ends_with("_held.bin"))
      delivered.push_back(op.sha256);
  }
  EXPECT_EQ(delivered, std::vector<std::string>{digest});
  ASSERT_TRUE(second_phone_tapped(taps));
  EXPECT_EQ(touch_xs(second_server->record()), expected_touches(taps));
  EXPECT_FALSE(viewer->sctp_traffic().aborted);
  EXPECT_EQ(events.last("SHARD_SESSION_FAILED"), nullptr);
}

// A capability query sent on a file channel the moment it opens, 200 channels one after another:
// each is answered, on the channel that asked (the latest), none lost.
TEST_F(ShardFileChannel, a_query_on_a_channel_just_opened_is_answered_on_it) {
  ASSERT_NO_FATAL_FAILURE(connect());
  for (std::size_t index = 1; index <= 200; ++index) {
    SCOPED_TRACE(index);
    viewer->open_channel(kFileLabel);
    ASSERT_TRUE(viewer->wait_channel_open(kFileLabel, kavro::testing::kHang, index));
    ASSERT_TRUE(viewer->send(kFileLabel, {8}, false, index));
    ASSERT_TRUE(async::testing::eventually(
        [&] { return !viewer->received_on(kFileLabel, index).empty(); }));
    const auto received = viewer->received_on(kFileLabel, index);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, capabilities_frame());
  }
  EXPECT_EQ(viewer->received(kFileLabel).size(), 200u);
  EXPECT_EQ(lost_replies(), 0u);
}

} // namespace
} // namespace kavro::host::testing
