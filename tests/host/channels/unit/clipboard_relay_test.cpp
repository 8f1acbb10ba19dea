// The shared clipboard relay on a broadcast and a reader status of the test's own: the size
// limit's edge, a text that cannot be written, the end after a failed send, and a lag while a
// send is in flight.
#include "core/async/notify.hpp"
#include "core/async/task.hpp"
#include "host/channels/clipboard_relay.hpp"
#include "mirror/device_messages.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kavro::host {
namespace {

using async::testing::block_on;
using async::testing::eventually;

// Collects the lines a relay logs. The mutex is there because a spawned relay may log from another
// thread while the test reads, and `all` hands out a copy so that nobody walks the vector while it
// grows.
class RelayLines {
public:
  void add(std::string_view name, const json::Value& details) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(std::string(name), details);
  }
  std::vector<std::pair<std::string, json::Value>> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> names;
    for (const auto& [name, details] : all())
      names.push_back(name);
    return names;
  }

private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, json::Value>> lines_;
};

using Lines = std::vector<std::pair<std::string, json::Value>>;

// The lines of a relay of device "dev-1" on shard `shard` that finds `sent` waiting. No file
// channel is open on its peer, so its first send fails and ends it.
Lines relay_lines(const std::vector<std::string>& sent, const Uuid& shard) {
  // Both senders stay in scope until the function returns, so neither channel closes while the
  // relay runs. `block_on` therefore returns only because the relay ends by itself, here after its
  // failed send.
  auto [texts, clipboard] = async::broadcast::channel<std::string>(16);
  auto [status, reader_status] = async::watch::channel<mirror::ReaderStatus>(std::nullopt);
  // The receiver already exists, so these texts wait in the broadcast until the relay starts. More
  // than 16 of them would overrun its capacity and add a lag to the lines.
  for (const std::string& text : sent)
    texts.send(text);
  RelayLines lines;
  auto peer = std::make_shared<webrtc::ShardPeer>();
  peer->reliable_channel = std::make_shared<webrtc::ReliableChannelSlot>();
  block_on(
      async::default_runtime(),
      relay_shared_clipboard(
          testing::test_host_context(
              {.events = [&](std::string_view name,
                             const json::Value& details) { lines.add(name, details); }}),
          {"dev-1", "emulator-5554", std::move(clipboard), std::move(reader_status), shard, peer}));
  return lines.all();
}

TEST(ClipboardRelayRun,
     drops_a_text_above_262144_bytes_sends_one_of_262144_and_ends_when_it_fails) {
  const auto shard = Uuid::new_v4();
  // A dropped text still uses up a sequence number: the one of 262145 bytes takes 1, gets its drop
  // line and no route, and the one of 262144 takes 2. The third text leaves no line at all, since
  // the failed send has ended the relay before it is taken.
  const Lines expected{
      {"CLIPBOARD_ANDROID_EVENT",
       {{"deviceId", "dev-1"},
        {"sequence", 1},
        {"serial", "emulator-5554"},
        {"textLength", 262145}}},
      {"CLIPBOARD_HOST_DROP",
       {{"deviceId", "dev-1"}, {"reason", "text-too-large"}, {"textLength", 262145}}},
      {"CLIPBOARD_ANDROID_EVENT",
       {{"deviceId", "dev-1"},
        {"sequence", 2},
        {"serial", "emulator-5554"},
        {"textLength", 262144}}},
      {"CLIPBOARD_SHARED_ROUTE",
       {{"deviceId", "dev-1"}, {"shardId", shard.to_string()}, {"textLength", 262144}}},
      {"CLIPBOARD_SHARED_SEND",
       {{"deviceId", "dev-1"}, {"result", "failed"}, {"textLength", 262144}}},
  };
  EXPECT_EQ(relay_lines({std::string(kMaxRelayedClipboardBytes + 1, 'x'),
                         std::string(kMaxRelayedClipboardBytes, 'y'), "never taken"},
                        shard),
            expected);
}

// The phone's reader passes only UTF-8 on, but the relay does not lean on it: a text it cannot
// write as JSON text is dropped, and the texts after it still go out.
TEST(ClipboardRelayRun, drops_a_text_that_cannot_be_written_and_goes_on_with_the_next) {
  const auto shard = Uuid::new_v4();
  Lines expected;
  // Sequence and length in bytes: "caf\xE9" counts 4, although its last byte opens a UTF-8
  // sequence that never completes, and "\xFF\xFE" counts 2.
  const std::pair<std::uint64_t, std::size_t> texts_taken[] = {{1, 4}, {2, 2}, {3, 2}};
  for (const auto& [sequence, length] : texts_taken) {
    expected.push_back({"CLIPBOARD_ANDROID_EVENT",
                        {{"deviceId", "dev-1"},
                         {"sequence", sequence},
                         {"serial", "emulator-5554"},
                         {"textLength", length}}});
    expected.push_back(
        {"CLIPBOARD_SHARED_ROUTE",
         {{"deviceId", "dev-1"}, {"shardId", shard.to_string()}, {"textLength", length}}});
    // The route is logged before the text is encoded, so the first two texts have a route line and
    // then a drop. Only the third gets as far as a send.
    if (sequence < 3) {
      expected.push_back(
          {"CLIPBOARD_HOST_DROP",
           {{"deviceId", "dev-1"}, {"reason", "encode-failed"}, {"textLength", length}}});
    }
  }
  expected.push_back(
      {"CLIPBOARD_SHARED_SEND", {{"deviceId", "dev-1"}, {"result", "failed"}, {"textLength", 2}}});
  EXPECT_EQ(relay_lines({"caf\xE9", "\xFF\xFE", "ok"}, shard), expected);
}

TEST(ClipboardRelayRun, seventeen_texts_behind_a_send_in_flight_give_one_lag_of_one_then_sixteen) {
  auto [texts, clipboard] = async::broadcast::channel<std::string>(16);
  auto [status, reader_status] = async::watch::channel<mirror::ReaderStatus>(std::nullopt);
  RelayLines lines;
  std::mutex mutex;
  std::vector<std::string> routed;
  async::Notify send_done;
  ClipboardTextLoop loop{
      "dev-1",
      "emulator-5554",
      std::move(clipboard),
      std::move(reader_status),
      [&](std::string_view name, json::Value details) { lines.add(name, details); },
      [&](std::string text, std::size_t) -> boost::asio::awaitable<bool> {
        bool first = false;
        {
          // The lock covers only the list and is released before the wait below. Held across the
          // suspension, it would block the test's own look at `routed`.
          std::lock_guard lock(mutex);
          first = routed.empty();
          routed.push_back(std::move(text));
        }
        if (first)
          co_await send_done.notified();
        co_return true;
      }};
  // Declared after everything its callbacks capture by reference, so it is destroyed before them
  // when a failed ASSERT leaves the test early.
  async::AbortOnDrop<void> relay = async::spawn(run_clipboard_text_loop(std::move(loop)));
  texts.send("in flight");
  // The first text must be out of the broadcast before the flood starts. Otherwise 18 texts would
  // compete for 16 places and the lag would be 2.
  ASSERT_TRUE(eventually([&] { return send_done.waiter_count() == 1; }));
  for (int i = 1; i <= 17; ++i)
    texts.send("text " + std::to_string(i));
  send_done.notify_one();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return routed.size() == 17;
  }));
  // Dropping the only sender closes the channel, which ends the relay. Waiting for it to finish
  // puts its stop line in `lines` and lets `routed` be read without the lock.
  texts = {};
  ASSERT_TRUE(eventually([&] { return relay.is_finished(); }));

  std::vector<std::string> expected_texts{"in flight"};
  for (int i = 2; i <= 17; ++i)
    expected_texts.push_back("text " + std::to_string(i));
  EXPECT_EQ(routed, expected_texts);
  auto all = lines.all();
  // One event for "in flight", one lag, 16 events for "text 2" to "text 17", and one stop make 19.
  ASSERT_EQ(all.size(), 19u);
  EXPECT_EQ(all[1], (std::pair<std::string, json::Value>{"SCRCPY_READER_ERROR",
                                                         {{"deviceId", "dev-1"},
                                                          {"reason", "clipboard-events-lagged"},
                                                          {"serial", "emulator-5554"},
                                                          {"skipped", 1}}}));
  // The skipped text takes no sequence number: "in flight" is 1, "text 2" is 2, and so "text 17"
  // is 17.
  EXPECT_EQ(all[17].second["sequence"], 17);
  EXPECT_EQ(all[18].first, "SCRCPY_READER_STOP");
  EXPECT_EQ(all[18].second["reason"], "clipboard-channel-closed");
}

} // namespace
} // namespace kavro::host
