// The dispatcher with stand-in sessions: which messages start, replace or stop what.
#include "core/async/manual_time.hpp"
#include "core/async/task.hpp"
#include "host/signaling/detail/signal_dispatch.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/host/signaling/stand_in_sessions.hpp"
#include "tests/support/test_private_adb.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <set>

namespace kavro::host {
namespace {

using namespace std::chrono_literals;
using async::testing::eventually;

constexpr std::string_view kSession = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kOtherSession = "0e9a3c7f-5d2b-4c1a-8f6e-2b7d9a1c3e5f";

std::string offer_text(std::string_view id, std::string_view extra) {
  return std::string(R"({"type":"offer","session_id":")") + std::string(id) +
         R"(","sdp":"{\"type\":\"offer\",\"sdp\":\"v=0\"}")" + std::string(extra) + "}";
}

std::string shard_text(std::string_view id, std::string_view devices) {
  return std::string(R"({"type":"shard_offer","session_id":")") + std::string(id) +
         R"(","sdp":"s","devices":[)" + std::string(devices) + "]}";
}

std::string device(std::string_view id, std::string_view serial) {
  return std::string(R"({"device_id":")") + std::string(id) + R"(","adb_serial":")" +
         std::string(serial) + R"("})";
}

std::string control_text(std::string_view serial, std::int64_t sequence) {
  return std::string(R"({"type":"control","adb_serial":")") + std::string(serial) +
         R"(","sequence":)" + std::to_string(sequence) +
         R"(,"event":{"type":"tap","payload":{"x":1,"y":2}}})";
}

// Host events and stderr lines as recorded from any thread.
struct DispatchRecord {
  std::mutex mutex;
  std::vector<std::pair<std::string, json::Value>> events;
  std::vector<std::string> lines;
  std::vector<std::string> observed;
};

class SignalDispatch : public async::testing::AsyncTest {
protected:
  SignalDispatch() {
    auto [sender, receiver] = async::mpsc::channel<std::string>(8);
    auto events = [record = record_](std::string_view name, const json::Value& details) {
      std::lock_guard lock(record->mutex);
      record->events.emplace_back(std::string(name), details);
    };
    auto lines = [record = record_](std::string_view line) {
      std::lock_guard lock(record->mutex);
      record->lines.emplace_back(line);
    };
    context_.reset(new SignalingContext{
        "/nonexistent/adb", "/nonexistent/scrcpy-server",
        make_host_runtime(
            testing::test_host_context({.events = events, .lines = lines, .time = &control_time_}),
            "/nonexistent/adb", "/nonexistent/s"),
        std::move(sender)});
    outgoing_.emplace(std::move(receiver));
    options_.runners = sessions_->runners();
    options_.endpoint_ready = [] { return true; };
    options_.check_phone = [](std::optional<std::string_view> serial) -> Status {
      static const std::set<std::string_view> known = {"phone-a", "phone-b"};
      if (serial && !known.contains(*serial))
        return fail("No discovered ADB transport for device");
      return {};
    };
    options_.merge_relays = [this](std::vector<webrtc::IceServer> offered) {
      return merge_relay_ice_servers(std::move(offered), relays_);
    };
    options_.observe_activity = [record = record_](const HostRuntime&, std::string_view serial) {
      std::lock_guard lock(record->mutex);
      record->observed.emplace_back(serial);
    };
    options_.handover.time = &handover_time_;
  }

  std::optional<std::string> dispatch(const std::string& text) {
    return run(dispatch_signal(text, *context_, options_));
  }
  std::size_t started() const { return sessions_->sessions().size(); }

  std::shared_ptr<stand_in::StandInSessions> sessions_ = stand_in::make_stand_in_sessions();
  std::shared_ptr<DispatchRecord> record_ = std::make_shared<DispatchRecord>();
  std::vector<webrtc::IceServer> relays_ = {webrtc::IceServer{
      {"turn:relay.test:3478", "turns:relay.test:5349"}, "relay-user", "relay-pass"}};
  async::ManualTime control_time_{async::ManualTime::Sleeps::wait};
  async::ManualTime handover_time_{async::ManualTime::Sleeps::wait};
  // A private adb of the case's own, for the context of a case that checks whose transports count.
  adb::PrivateAdb own_adb_{1, [](std::string_view) -> Status { return {}; }};
  std::unique_ptr<SignalingContext> context_;
  std::optional<async::mpsc::Receiver<std::string>> outgoing_;
  DispatchOptions options_;
};

TEST_F(SignalDispatch, ignores_messages_naming_a_phone_it_cannot_reach) {
  const std::string silent[] = {
      offer_text(kSession, ""),
      offer_text(kSession, R"(,"adb_serial":null)"),
      offer_text(kSession, R"(,"adb_serial":"phone-z")"),
      shard_text(kSession, device("d1", "phone-a") + "," + device("d2", "phone-z") + "," +
                               device("d3", "phone-b")),
      control_text("phone-z", 1),
  };
  for (const auto& text : silent)
    EXPECT_EQ(dispatch(text), std::nullopt) << text;
  EXPECT_EQ(started(), 0u);
  EXPECT_TRUE(context_->sessions.empty());
  EXPECT_EQ(context_->control_lanes.size(), 0u);
  std::lock_guard lock(record_->mutex);
  EXPECT_TRUE(record_->events.empty());
  EXPECT_TRUE(record_->observed.empty());
}

// Without a check of its own, a phone is reachable when the context's private adb discovered its
// transport, the adb its sessions then run through; another adb's registry does not count.
TEST_F(SignalDispatch, reaches_the_phones_its_contexts_adb_discovered) {
  ASSERT_TRUE(own_adb_.transports().register_device_transport("phone-own", 5038));
  ASSERT_TRUE(kavro::testing::test_private_adb().transports().register_device_transport(
      "phone-elsewhere", 5038));
  auto [sender, receiver] = async::mpsc::channel<std::string>(8);
  context_.reset(new SignalingContext{
      "/nonexistent/adb", "/nonexistent/scrcpy-server",
      make_host_runtime(
          testing::test_host_context({.events = [](std::string_view, const json::Value&) {},
                                      .time = &control_time_,
                                      .private_adb = &own_adb_}),
          "/nonexistent/adb", "/nonexistent/s"),
      std::move(sender)});
  outgoing_.emplace(std::move(receiver));
  options_.check_phone = nullptr;

  struct Case {
    std::string text;
    std::size_t started_after;
  };
  const Case cases[] = {
      {offer_text(kSession, R"(,"adb_serial":"phone-elsewhere")"), 0},
      {offer_text(kSession, R"(,"adb_serial":"phone-unknown")"), 0},
      {shard_text(kOtherSession, device("d1", "phone-own") + "," + device("d2", "phone-elsewhere")),
       0},
      {offer_text(kSession, R"(,"adb_serial":"phone-own")"), 1},
      {shard_text(kOtherSession, device("d1", "phone-own")), 2},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(dispatch(entry.text), std::nullopt) << entry.text;
    EXPECT_EQ(started(), entry.started_after) << entry.text;
  }
}

TEST_F(SignalDispatch, ends_the_connection_only_on_unreadable_frames_and_relay_errors) {
  struct Case {
    std::string text;
    std::optional<std::string> ended;
  };
  const Case cases[] = {
      {"{not json", std::nullopt}, // text checked by prefix below
      {R"({"type":"offer","session_id":")" + std::string(kSession) + R"(","adb_serial":"phone-a"})",
       "invalid server signal: missing field `sdp`"},
      {R"({"type":"handshake","anything":1})", std::nullopt},
      {R"({"type":"ice","candidate":"c"})", std::nullopt},
      {R"({"type":"end","session_id":")" + std::string(kOtherSession) + R"("})", std::nullopt},
  };
  for (const auto& entry : cases) {
    const auto ended = dispatch(entry.text);
    if (entry.text == "{not json") {
      ASSERT_TRUE(ended);
      EXPECT_TRUE(ended->starts_with(kInvalidSignalPrefix)) << *ended;
    } else {
      EXPECT_EQ(ended, entry.ended) << entry.text;
    }
  }
  options_.merge_relays =
      [](std::vector<webrtc::IceServer>) -> Result<std::vector<webrtc::IceServer>> {
    return fail("relay.ini 的 force 必须为 0（始终优先P2P）");
  };
  EXPECT_EQ(dispatch(offer_text(kSession, R"(,"adb_serial":"phone-a")")),
            "relay.ini 的 force 必须为 0（始终优先P2P）");
  EXPECT_EQ(dispatch(shard_text(kSession, device("d1", "phone-a"))),
            "relay.ini 的 force 必须为 0（始终优先P2P）");
  EXPECT_EQ(started(), 0u);

  // Without the packaged ADB endpoint even an unreadable frame is ignored.
  options_.endpoint_ready = [] { return false; };
  EXPECT_EQ(dispatch("{not json"), std::nullopt);
}

TEST_F(SignalDispatch, offer_gets_the_relays_it_names_and_focus_only_for_exact_focus) {
  const std::string ice = R"(,"ice_servers":[{"urls":["turn:relay.test:3478","stun:public.test"],)"
                          R"("username":"viewer","credential":"offered"}])";
  const std::pair<std::string, bool> qualities[] = {
      {R"(,"quality":"focus")", true}, {R"(,"quality":"Focus")", false}, {"", false}};
  for (const auto& [quality, focus] : qualities) {
    EXPECT_EQ(dispatch(offer_text(kSession, R"(,"adb_serial":"phone-a")" + quality + ice)),
              std::nullopt);
    const auto session = sessions_->sessions().back();
    EXPECT_EQ(session.focus, focus) << quality;
    EXPECT_EQ(session.adb_serial, "phone-a");
    EXPECT_EQ(session.ice_servers, (std::vector<webrtc::IceServer>{
                                       {{"turn:relay.test:3478"}, "relay-user", "relay-pass"}}));
  }
  // No list of its own: no relay URL is named, so none is used.
  dispatch(offer_text(kOtherSession, R"(,"adb_serial":"phone-b")"));
  EXPECT_TRUE(sessions_->sessions().back().ice_servers.empty());
}

// The operator's relay file is read for every offer, on the blocking pool: never on a thread of the
// runtime the signaling connection shares with other work.
TEST_F(SignalDispatch, reads_the_relays_of_every_offer_off_the_runtime_threads) {
  std::atomic<int> on_the_pool{0};
  std::atomic<int> elsewhere{0};
  options_.merge_relays = [&](std::vector<webrtc::IceServer> offered) {
    ++(runtime.blocking_executor().running_in_this_thread() ? on_the_pool : elsewhere);
    return merge_relay_ice_servers(std::move(offered), relays_);
  };
  EXPECT_EQ(dispatch(offer_text(kSession, R"(,"adb_serial":"phone-a")")), std::nullopt);
  EXPECT_EQ(dispatch(shard_text(kOtherSession, device("d1", "phone-a"))), std::nullopt);
  EXPECT_EQ(on_the_pool, 2);
  EXPECT_EQ(elsewhere, 0);
}

TEST_F(SignalDispatch, shard_offer_is_logged_then_replaces_a_running_one_after_starting) {
  ASSERT_EQ(dispatch(shard_text(kSession, device("d1", "phone-a") + "," + device("d2", "phone-b"))),
            std::nullopt);
  ASSERT_EQ(dispatch(shard_text(kSession, "")), std::nullopt);
  {
    std::lock_guard lock(record_->mutex);
    ASSERT_EQ(record_->events.size(), 2u);
    EXPECT_EQ(record_->events[0].first, "SHARD_OFFER_RECEIVED");
    EXPECT_EQ(record_->events[0].second.dump(),
              R"({"deviceCount":2,"devices":[{"adbSerialConfigured":true,"deviceId":"d1"},)"
              R"({"adbSerialConfigured":true,"deviceId":"d2"}],"sessionId":")" +
                  std::string(kSession) + R"("})");
    EXPECT_EQ(record_->events[1].second.dump(),
              R"({"deviceCount":0,"devices":[],"sessionId":")" + std::string(kSession) + R"("})");
  }
  ASSERT_TRUE(eventually([&] { return sessions_->history().size() == 3; }));
  EXPECT_EQ(sessions_->history(), (std::vector<std::string>{"start 0", "start 1", "stop 0"}));
  EXPECT_EQ(sessions_->sessions()[1].devices.size(), 0u);
  EXPECT_EQ(context_->sessions.size(), 1u);
}

TEST_F(SignalDispatch, end_stops_only_the_session_of_its_id) {
  // Two shards of the same phones run side by side: sessions relate by id alone.
  dispatch(shard_text(kSession, device("d1", "phone-a")));
  dispatch(shard_text(kOtherSession, device("d1", "phone-a")));
  dispatch(R"({"type":"end","session_id":"00000000-0000-4000-8000-000000000000"})");
  dispatch(R"({"type":"end","session_id":")" + std::string(kOtherSession) + R"("})");
  ASSERT_TRUE(eventually([&] { return sessions_->history().size() == 3; }));
  EXPECT_EQ(sessions_->history(), (std::vector<std::string>{"start 0", "start 1", "stop 1"}));
  EXPECT_EQ(context_->sessions.size(), 1u);
  EXPECT_FALSE(outgoing_->try_recv());
}

TEST_F(SignalDispatch, finished_sessions_leave_the_map_at_the_next_start) {
  dispatch(shard_text(kSession, device("d1", "phone-a")));
  sessions_->release(0);
  ASSERT_TRUE(eventually([&] { return context_->sessions.begin()->second.is_finished(); }));
  dispatch(shard_text(kOtherSession, device("d1", "phone-a")));
  ASSERT_EQ(context_->sessions.size(), 1u);
  EXPECT_EQ(context_->sessions.begin()->first.to_string(), kOtherSession);
}

TEST_F(SignalDispatch, second_offer_of_an_id_leaves_the_first_to_the_handover) {
  dispatch(offer_text(kSession, R"(,"adb_serial":"phone-a")"));
  EXPECT_EQ(handover_time_.sleeper_count(), 0u); // nothing to hand over
  dispatch(offer_text(kSession, R"(,"adb_serial":"phone-a")"));
  ASSERT_TRUE(eventually([&] { return handover_time_.sleeper_count() == 1; }));
  EXPECT_EQ(sessions_->history(), (std::vector<std::string>{"start 0", "start 1"}));
  ASSERT_TRUE(sessions_->fire_first_sample(1));
  ASSERT_TRUE(eventually([&] {
    const auto deadlines = handover_time_.deadlines();
    return !deadlines.empty() && deadlines.back() == handover_time_.now() + 250ms;
  }));
  handover_time_.advance(250ms);
  ASSERT_TRUE(eventually([&] { return sessions_->history().size() == 3; }));
  EXPECT_EQ(sessions_->history().back(), "stop 0");
  ASSERT_EQ(context_->sessions.size(), 1u);
  EXPECT_FALSE(context_->sessions.begin()->second.is_finished());
}

TEST_F(SignalDispatch, control_needs_a_positive_sequence_and_shares_the_phone_lane) {
  EXPECT_EQ(dispatch(control_text("phone-a", 0)), std::nullopt);
  EXPECT_EQ(dispatch(control_text("phone-a", -5)), std::nullopt);
  EXPECT_EQ(context_->control_lanes.size(), 0u);
  {
    std::lock_guard lock(record_->mutex);
    EXPECT_TRUE(record_->observed.empty());
  }
  dispatch(control_text("phone-a", 1));
  dispatch(control_text("phone-a", 1));
  EXPECT_EQ(context_->control_lanes.size(), 1u);
  // Both run (no ordering by sequence on this path); with no adb to run, both fail.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(record_->mutex);
    return record_->lines.size() == 2;
  }));
  std::lock_guard lock(record_->mutex);
  EXPECT_EQ(record_->observed, (std::vector<std::string>{"phone-a", "phone-a"}));
  for (const auto& line : record_->lines)
    EXPECT_TRUE(line.starts_with(kControlFailedPrefix)) << line;
  EXPECT_EQ(started(), 0u);
}

TEST(SignalDispatchDefaults, sessions_report_that_they_are_unavailable) {
  async::Runtime runtime;
  auto [sender, receiver] = async::mpsc::channel<std::string>(8);
  const auto quiet = [](std::string_view, const json::Value&) {};
  SignalingContext context{"/nonexistent/adb", "/nonexistent/scrcpy-server",
                           make_host_runtime(testing::test_host_context({.events = quiet}),
                                             "/nonexistent/adb", "/nonexistent/s"),
                           std::move(sender)};
  DispatchOptions options;
  options.runners = unavailable_viewer_session_runners();
  options.endpoint_ready = [] { return true; };
  options.check_phone = [](std::optional<std::string_view>) -> Status { return {}; };
  options.merge_relays =
      [](std::vector<webrtc::IceServer>) -> Result<std::vector<webrtc::IceServer>> {
    return std::vector<webrtc::IceServer>{};
  };
  for (const auto& text :
       {offer_text(kSession, R"(,"adb_serial":"phone-a")"), shard_text(kSession, "")}) {
    EXPECT_EQ(async::testing::block_on(runtime, dispatch_signal(text, context, options)),
              std::nullopt);
    auto sent = async::testing::block_on(runtime, receiver.recv());
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, R"({"type":"end","session_id":")" + std::string(kSession) +
                         R"(","reason":"viewer sessions are not available in this build"})");
  }
}

TEST(SignalDispatchDefaults, at_most_one_device_watcher_per_process) {
  auto sessions = stand_in::make_stand_in_sessions();
  const auto runners = sessions->runners();
  std::atomic<bool> started{false};
  const auto runtime =
      make_host_runtime(testing::test_host_context(), "/nonexistent/adb", "/nonexistent/s");
  for (int start = 0; start < 3; ++start)
    ensure_device_watcher_once(runners, runtime, "/nonexistent/adb", started);
  EXPECT_EQ(sessions->watchers(), 1);
}

} // namespace
} // namespace kavro::host
