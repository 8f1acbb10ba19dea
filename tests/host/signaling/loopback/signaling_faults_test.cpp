// The signaling connection and service against a fake cloud that misbehaves: sessions across the
// ways a connection ends, a writer held up by a cloud that stops reading, refused and hung
// upgrades and a cloud gone silent.
#include "core/async/manual_time.hpp"
#include "core/async/task.hpp"
#include "host/signaling/host_signaling.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/signaling/loopback/cloud_fixture.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <string>

namespace kavro::host {
namespace {

using namespace std::chrono_literals;
using peers::FakeCloud;

constexpr std::string_view kFaultCredential = "host-secret-2";
constexpr std::string_view kFaultSession = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string faults_offer() {
  return std::string(R"({"type":"offer","session_id":")") + std::string(kFaultSession) +
         R"(","sdp":"s","adb_serial":"phone-a"})";
}

// Puts large texts on the writer until told to stop, counting the puts that completed.
struct Filler {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> sent{0};
  std::optional<SignalingWriter> writer; // set before `started`
  std::atomic<bool> started{false};
};

boost::asio::awaitable<void> fill_writer(std::shared_ptr<Filler> filler, SignalingWriter writer) {
  const std::string payload(256 * 1024, 'x');
  for (std::size_t index = 0; !filler->stop.load(); ++index) {
    std::string text = std::to_string(index) + ":" + payload;
    if (!co_await writer.send(std::move(text)))
      co_return;
    ++filler->sent;
  }
}

class SignalingFaults : public stand_in::CloudSignalingTest {
protected:
  SignalingInputs inputs(const FakeCloud& cloud) {
    return CloudSignalingTest::inputs(cloud, std::string(kFaultCredential));
  }
  SignalingConnectionOptions options(const FakeCloud& cloud) { return stand_in_options(cloud); }
  bool started(std::size_t count) {
    return async::testing::eventually([&] { return sessions_->sessions().size() == count; });
  }
  // A connection whose cloud has sent one offer, with a session that ends with "end".
  async::Task<std::string> connect_with_offer(FakeCloud& cloud, std::size_t connection) {
    sessions_->end_reason = "video stream ended";
    auto task = start(inputs(cloud), options(cloud));
    cloud.wait_frames(connection, 1);
    cloud.send_text(connection, faults_offer());
    return task;
  }
};

TEST_F(SignalingFaults, orderly_close_stops_the_sessions_without_an_end) {
  FakeCloud cloud({std::string(kFaultCredential), std::nullopt});
  auto task = connect_with_offer(cloud, 0);
  ASSERT_TRUE(started(1));
  cloud.close(0);
  EXPECT_EQ(end_of(task), kConnectionClosed);
  ASSERT_TRUE(async::testing::eventually([&] { return sessions_->history().size() == 2; }));
  EXPECT_EQ(sessions_->history().back(), "stop 0");
  EXPECT_EQ(cloud.wait_frames(0, 1).size(), 1u);
}

TEST_F(SignalingFaults, after_a_failure_sessions_run_on_and_end_on_the_old_socket) {
  FakeCloud cloud({std::string(kFaultCredential), std::nullopt});
  auto task = connect_with_offer(cloud, 0);
  cloud.send_text(0, "{not a signal");
  EXPECT_TRUE(end_of(task).starts_with(kInvalidSignalPrefix));
  ASSERT_TRUE(started(1));
  EXPECT_EQ(sessions_->history(), (std::vector<std::string>{"start 0"}));
  sessions_->release(0);
  auto frames = cloud.wait_frames(0, 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].bytes, R"({"type":"end","session_id":")" + std::string(kFaultSession) +
                                 R"(","reason":"video stream ended"})");

  // A reset leaves its sessions running as well.
  auto again = connect_with_offer(cloud, 1);
  ASSERT_TRUE(started(2));
  cloud.reset(1);
  EXPECT_NE(end_of(again), kConnectionClosed);
  EXPECT_FALSE(sessions_->sessions()[1].ended);
  sessions_->release(1);
  ASSERT_TRUE(async::testing::eventually([&] { return sessions_->sessions()[1].ended; }));
  EXPECT_FALSE(sessions_->sessions()[1].stopped);
}

TEST_F(SignalingFaults, a_put_waits_while_the_queue_is_full_and_nothing_is_lost) {
  FakeCloud cloud({std::string(kFaultCredential), std::nullopt});
  cloud.stop_reading_next(1);
  auto filler = std::make_shared<Filler>();
  auto opts = options(cloud);
  opts.handle_signal =
      [filler](std::string,
               SignalingContext& context) -> boost::asio::awaitable<std::optional<std::string>> {
    if (!filler->started) {
      filler->writer = context.writer;
      filler->started = true;
      auto& runtime = async::Runtime::of(co_await boost::asio::this_coro::executor);
      async::spawn(runtime, fill_writer(filler, context.writer)).detach();
    }
    co_return std::nullopt;
  };
  auto task = start(inputs(cloud), std::move(opts));
  cloud.wait_frames(0, 0); // accepted: it reads nothing, but it can send
  cloud.send_text(0, "fill");
  // The writer is stuck on the socket the cloud does not read; a put waits only on a full queue.
  ASSERT_TRUE(async::testing::eventually(
      [&] { return filler->started && filler->writer->waiting_sends() == 1; }));
  const std::size_t before = filler->sent.load();
  EXPECT_GE(before, kSignalingQueueCapacity);
  filler->stop = true;
  cloud.resume_reading(0);
  ASSERT_TRUE(async::testing::eventually([&] { return filler->sent.load() == before + 1; }));
  auto frames = cloud.wait_frames(0, before + 2);
  ASSERT_EQ(frames.size(), before + 2);
  for (std::size_t index = 0; index <= before; ++index)
    EXPECT_TRUE(frames[index + 1].bytes.starts_with(std::to_string(index) + ":")) << index;
  cloud.close(0);
  EXPECT_EQ(end_of(task), kConnectionClosed);
}

// The service with the real connection and back-off waits that pass at once.
class SignalingFaultRecovery : public SignalingFaults {
protected:
  async::Task<void> serve(const FakeCloud& cloud, SignalingConnectionOptions connection) {
    HostSignalingOptions service;
    service.connection = std::move(connection);
    service.endpoint_ready = [] { return true; };
    auto in = inputs(cloud);
    HostServiceSettings settings{in.url, in.credential, in.adb_path, in.scrcpy_server_path, {}};
    // The service's connections record under the case's folder, as the stand-in runtime does.
    const auto context = testing::test_host_context(
        {.time = &time_, .endpoint_root = testing::endpoint_at(folder_.path())});
    return async::spawn(runtime_,
                        run_host_signaling(context, std::move(settings), std::move(service)));
  }
  // Ends the service and waits until it has ended: until then it reads the fixture's clock.
  void stop(const async::Task<void>& service) {
    service.abort();
    static_cast<void>(async::testing::block_on(runtime_, service.join()));
  }
  async::ManualTime time_{async::ManualTime::Sleeps::jump};
};

TEST_F(SignalingFaultRecovery, refused_upgrades_are_tried_again) {
  FakeCloud cloud({std::string(kFaultCredential), std::nullopt});
  cloud.refuse_next_upgrades(2);
  auto service = serve(cloud, options(cloud));
  auto frames = cloud.wait_frames(0, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, R"({"type":"relay_config","ice_servers":[]})");
  const auto upgrades = cloud.upgrades();
  ASSERT_EQ(upgrades.size(), 3u);
  EXPECT_FALSE(upgrades[0].accepted);
  EXPECT_FALSE(upgrades[1].accepted);
  EXPECT_TRUE(upgrades[2].accepted);
  EXPECT_EQ(upgrades[0].authorization, "Host host-secret-2");
  stop(service);
}

TEST_F(SignalingFaultRecovery, a_hung_upgrade_and_a_silent_cloud_are_left_for_a_new_connection) {
  FakeCloud cloud({std::string(kFaultCredential), std::nullopt});
  cloud.hang_next_upgrades(1);
  cloud.stop_reading_next(1);
  auto connection = options(cloud);
  connection.open_limit = 300ms;
  connection.silence_limit = 400ms;
  auto service = serve(cloud, std::move(connection));
  // The hung upgrade ends the first attempt; the second connection hears nothing back, not even
  // pongs, and is given up; the third works.
  auto frames = cloud.wait_frames(1, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, R"({"type":"relay_config","ice_servers":[]})");
  // Once it reads again, the silent connection finds that the host has left it.
  cloud.resume_reading(0);
  EXPECT_TRUE(cloud.wait_ended(0));
  const auto upgrades = cloud.upgrades();
  ASSERT_EQ(upgrades.size(), 3u);
  EXPECT_FALSE(upgrades[0].accepted);
  EXPECT_TRUE(upgrades[1].accepted);
  EXPECT_TRUE(upgrades[2].accepted);
  stop(service);
}

} // namespace
} // namespace kavro::host
