// Remote control events carried out on the persistent session: messages, timing, host events.
#include "core/async/manual_time.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/clock.hpp"
#include "mirror/control_execution.hpp"
#include "mirror/control_fallback.hpp"
#include "mirror/control_messages.hpp"
#include "tests/mirror/simulator/mirror_fixture.hpp"
#include "tests/support/waiting.hpp"

namespace kavro::mirror::testing {
namespace {

namespace asio = boost::asio;
using adb::InputEvent;
using Clock = std::chrono::steady_clock;

// Runs control events against the simulated phone and server. One session map serves the calls of
// a case, so a session opened by one execute is there for the next, and the recorded events show
// whether it was created, reused or discarded.
class control_execution : public MirrorSimulator {
public:
  ControlExecutionContext context() { return on(sessions); }
  // The case's records, the machine's clock and the gesture time, with the sessions of `map`.
  ControlExecutionContext on(PersistentControlSessionMap& map) {
    // Real steady time is used until a case calls gesture_time_that. The source is picked each
    // time a context is built, so a switch applies from the next execute on.
    return {.sessions = map,
            .push_locks = push_locks,
            .log = events.sink(),
            .wall_clock = system_clock(),
            .gesture_time = gesture_time ? *gesture_time : async::steady_time()};
  }
  ControlExecutionOptions options() {
    // Built anew for each call, which lets a case shorten write_deadline halfway through.
    return {.session_limits = generous_session_limits(), .write_deadline = write_deadline};
  }
  // Long, but where a case waits for an acknowledgement that never comes.
  std::chrono::milliseconds write_deadline = kavro::testing::kGenerousLimit;
  // Gesture pauses run in a time the test moves: they are checked from the deadlines asked for,
  // as the simulator's receive stamps include the relay's delays.
  async::ManualTime& gesture_time_that(async::ManualTime::Sleeps sleeps) {
    // This replaces any earlier clock along with the deadlines it recorded. A case that loops has
    // to take the new reference on each pass, and no gesture may still be sleeping on the old
    // clock.
    manual_time.emplace(sleeps);
    gesture_time = &*manual_time;
    return *manual_time;
  }
  Status execute(InputEvent event, std::int64_t event_id = 1) {
    return run(execute_control_via_persistent_session(context(), adb(), server_file(), serial,
                                                      std::move(event), "device-1", event_id,
                                                      options()));
  }
  // Waits until at least `count` messages have arrived, then returns the whole record. Callers
  // compare the size with the exact number afterwards, since a surplus message would pass the
  // wait.
  std::vector<scrcpy::ControlMessage> controls_after(std::size_t count) {
    EXPECT_TRUE(server->wait_for([&](const auto& r) { return r.controls.size() >= count; },
                                 kavro::testing::kHang));
    return server->record().controls;
  }
  // Reads the clipboard sequence of the session in the slot, or 0 when the slot is empty. It takes
  // the slot's lock first, so it queues behind an event that is still running.
  std::uint64_t counter() {
    return run(
        [](PersistentControlSessionMap& map, std::string serial) -> asio::awaitable<std::uint64_t> {
          // The map comes in by reference and the serial by value, as parameters rather than
          // captures, so the coroutine's frame holds what it needs across each co_await.
          auto slot = co_await map.slot(serial);
          auto held = co_await slot->lock.lock();
          co_return slot->session ? slot->session->clipboard_sequence() : 0;
        }(sessions, serial));
  }

  PersistentControlSessionMap sessions{async::default_runtime()};
  RecordedEvents events;
  std::optional<async::ManualTime> manual_time;
  // Null means real time; otherwise it points into manual_time.
  const async::TimeSource* gesture_time = nullptr;
};

TEST_F(control_execution, first_event_starts_the_session_and_the_second_reuses_it) {
  ASSERT_TRUE(execute(InputEvent{InputEvent::Tap{100, 200}}, -5));
  EXPECT_EQ(
      events.phased_names(),
      (std::vector<std::string>{"CONTROL_SESSION_CREATE/start", "CONTROL_SESSION_CREATE/ready",
                                "CONTROL_LATENCY/SCRCPY_WRITE_START", "CONTROL_SCRCPY_EXEC"}));
  const auto first = events.all();
  // The indices used here and below follow the order of names just checked: 0 is the start, 2 the
  // latency record and 3 the execution record.
  EXPECT_EQ(
      first[0].second,
      (json::Value{
          {"serial", serial}, {"deviceId", "device-1"}, {"eventId", -5}, {"phase", "start"}}));
  const auto& latency = first[2].second;
  EXPECT_TRUE(latency["timestampMs"].is_number_integer());
  // 1'600'000'000'000 milliseconds after the epoch lies in 2020, so a stamp given in seconds would
  // fall far short of it.
  EXPECT_GT(latency["timestampMs"].get<std::int64_t>(), 1'600'000'000'000);
  const auto& exec = first[3].second;
  EXPECT_EQ(exec["event"], "tap");
  EXPECT_EQ(exec["success"], true);
  EXPECT_GE(exec["scrcpyWriteDurationMs"].get<std::int64_t>(), 0);

  // Without this the names checked next would still include those of the first tap.
  events.clear();
  ASSERT_TRUE(execute(InputEvent{InputEvent::Tap{5, 6}}, 2));
  EXPECT_EQ(events.phased_names(),
            (std::vector<std::string>{"CONTROL_SESSION_REUSE", "CONTROL_LATENCY/SCRCPY_WRITE_START",
                                      "CONTROL_SCRCPY_EXEC"}));
  EXPECT_EQ(server->record().launches.size(), 1u);

  // The server's record was not cleared, so it holds a down and an up for each of the two taps.
  const auto controls = controls_after(4);
  ASSERT_EQ(controls.size(), 4u);
  const std::uint8_t actions[] = {kTouchDown, kTouchUp, kTouchDown, kTouchUp};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(controls[i].type, kInjectTouchEvent);
    EXPECT_EQ(controls[i].action, actions[i]);
    EXPECT_EQ(controls[i].pointer_id, -2);
    EXPECT_EQ(controls[i].width, 1080);
    EXPECT_EQ(controls[i].height, 2400);
    // Even positions are touch downs and odd ones touch ups, and a touch up has to carry the
    // lifted pressure.
    EXPECT_EQ(controls[i].pressure, i % 2 == 0 ? kPressed : kLifted);
  }
  EXPECT_EQ(controls[0].x, 100u);
  EXPECT_EQ(controls[0].y, 200u);
}

TEST_F(control_execution, swipe_moves_along_the_path_at_even_steps_from_the_touch_down) {
  struct Case {
    InputEvent::Swipe swipe;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> moves;
  };
  // Coordinates are interpolated and cut to whole pixels. Over three moves, x = 7 * i / 3 gives
  // 2.33, 4.67 and 7, hence 2, 4 and 7. The second swipe climbs 400 pixels in ten moves, 40 at a
  // time from 500 down to 100.
  const Case cases[] = {
      {{0, 0, 7, 0, 50}, {{2, 0}, {4, 0}, {7, 0}}},
      {{100, 500, 100, 100, 160},
       {{100, 460},
        {100, 420},
        {100, 380},
        {100, 340},
        {100, 300},
        {100, 260},
        {100, 220},
        {100, 180},
        {100, 140},
        {100, 100}}},
  };
  for (const auto& c : cases) {
    // Both swipes go through the same server, so the first one's messages have to be gone before
    // the second is counted.
    server->clear_record();
    // With jump, execute gets through its pauses without the test advancing the time; the
    // deadlines asked for stay on record for the checks below.
    const auto& time = gesture_time_that(async::ManualTime::Sleeps::jump);
    const auto origin = time.now();
    ASSERT_TRUE(execute(InputEvent{c.swipe}));
    // The two extra messages are the touch down before the moves and the touch up after them.
    const auto controls = controls_after(c.moves.size() + 2);
    ASSERT_EQ(controls.size(), c.moves.size() + 2);
    EXPECT_EQ(controls.front().action, kTouchDown);
    EXPECT_EQ(controls.back().action, kTouchUp);
    EXPECT_EQ(controls.back().pressure, kLifted);
    EXPECT_EQ(controls.back().x, c.swipe.to_x);
    EXPECT_EQ(controls.back().y, c.swipe.to_y);
    for (std::size_t i = 0; i < c.moves.size(); ++i) {
      const auto& move = controls[i + 1];
      EXPECT_EQ(move.action, kTouchMove);
      EXPECT_EQ(move.pressure, kPressed);
      EXPECT_EQ(std::pair(move.x, move.y), c.moves[i]) << i;
    }
    // Move i waits until i/n of the duration after the touch down, each step measured from the
    // touch down, so the last lands at the duration.
    const auto deadlines = time.deadlines();
    ASSERT_EQ(deadlines.size(), c.moves.size());
    const std::chrono::nanoseconds duration = std::chrono::milliseconds(c.swipe.duration_ms);
    for (std::size_t i = 0; i < deadlines.size(); ++i) {
      const auto even =
          duration * static_cast<std::int64_t>(i + 1) / static_cast<std::int64_t>(c.moves.size());
      // An even step need not be a whole number of nanoseconds: 50 ms over three moves is
      // 16.666... ms. The tolerance covers that rounding, while the last deadline has to match
      // exactly.
      EXPECT_LE(std::chrono::abs(deadlines[i] - origin - even), 1us) << i;
    }
    EXPECT_EQ(deadlines.back() - origin, duration);
  }
}

TEST_F(control_execution, long_swipe_sends_at_most_240_moves) {
  const auto& time = gesture_time_that(async::ManualTime::Sleeps::jump);
  const auto origin = time.now();
  // At 240 moves each one covers 2400 / 240 = 10 pixels. Index 0 is the touch down, so index 239
  // is move 239 at x = 2390, index 240 the last move at 2400, and index 241 the touch up.
  ASSERT_TRUE(execute(InputEvent{InputEvent::Swipe{0, 0, 2400, 2400, 4000}}));
  EXPECT_EQ(time.deadlines().size(), 240u);
  EXPECT_EQ(time.deadlines().back() - origin, 4000ms);
  const auto controls = controls_after(242);
  EXPECT_EQ(controls.size(), 242u);
  EXPECT_EQ(controls[239].x, 2390u);
  EXPECT_EQ(controls[240].x, 2400u);
  EXPECT_EQ(controls[240].action, kTouchMove);
  EXPECT_EQ(controls[241].action, kTouchUp);
}

TEST_F(control_execution, keys_text_and_rotation_reach_the_server) {
  ASSERT_TRUE(execute(InputEvent{InputEvent::Key{adb::ControlKey::Back}}));
  ASSERT_TRUE(execute(InputEvent{InputEvent::Wake{}}));
  ASSERT_TRUE(execute(InputEvent{InputEvent::Rotate{}}));
  // The longest text accepted; one byte more is refused in the next case.
  ASSERT_TRUE(execute(InputEvent{InputEvent::Text{std::string(65535, 't')}}));
  // Six messages: a down and an up for each of the two keys, one for the rotation and one for the
  // text.
  const auto controls = controls_after(6);
  ASSERT_EQ(controls.size(), 6u);
  // The explicit length of 14 is needed because the literal is full of zero bytes, and a plain C
  // string would end at the first. The second byte is the action, 0 for down and 1 for up, and the
  // next four are the key code, big-endian: 4 is Android's KEYCODE_BACK.
  EXPECT_EQ(controls[0].bytes, std::string("\0\0\0\0\0\x04\0\0\0\0\0\0\0\0", 14));
  EXPECT_EQ(controls[1].bytes, std::string("\0\x01\0\0\0\x04\0\0\0\0\0\0\0\0", 14));
  EXPECT_EQ(controls[2].keycode, kKeycodeWakeup);
  EXPECT_EQ(controls[3].keycode, kKeycodeWakeup);
  EXPECT_EQ(controls[3].action, kKeyUp);
  // Rotation has no payload: the type byte is the whole message.
  EXPECT_EQ(controls[4].bytes, "\x0B");
  EXPECT_EQ(controls[5].type, kInjectText);
  EXPECT_EQ(controls[5].text.size(), 65535u);
}

TEST_F(control_execution, refused_input_discards_the_session_without_writing) {
  struct Case {
    InputEvent event;
    const char* error;
  };
  // Every payload here is of a supported kind but out of range, so the refusal comes once a
  // session exists. The text is one byte over the 65535 accepted above.
  const Case cases[] = {
      {InputEvent{InputEvent::Tap{16385, 10}}, "process error: invalid touch point"},
      {InputEvent{InputEvent::LongPress{1, 1, 49}}, "process error: invalid touch duration"},
      {InputEvent{InputEvent::Swipe{0, 0, 0, 16385, 100}}, "process error: invalid touch point"},
      {InputEvent{InputEvent::Text{std::string(65536, 'a')}}, "process error: invalid text"},
      {InputEvent{InputEvent::Clipboard{""}}, "process error: invalid clipboard text"},
  };
  for (const auto& c : cases) {
    events.clear();
    // Launches add up over the loop, so each pass compares with the count taken just before it.
    const auto launched = server->record().launches.size();
    const auto outcome = execute(c.event);
    ASSERT_FALSE(outcome) << c.error;
    EXPECT_EQ(outcome.error().message, c.error);
    // The control record is not cleared between passes, so this also holds for the events refused
    // earlier.
    EXPECT_TRUE(server->record().controls.empty()) << c.error;
    const auto recorded = events.all();
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back().first, "CONTROL_SESSION_FAILED");
    EXPECT_EQ(recorded.back().second["phase"], "execute");
    EXPECT_EQ(recorded.back().second["error"], c.error);
    // Each case needed a new session: the previous one was discarded.
    EXPECT_EQ(server->record().launches.size(), launched + 1) << c.error;
  }
  // Discarding a session must also end its server on the phone. That may lag behind the returned
  // error, hence the wait.
  EXPECT_TRUE(server->wait_for([](const auto& record) { return record.running == 0; },
                               kavro::testing::kHang));
}

TEST_F(control_execution, unsupported_kind_keeps_the_session) {
  // Unlike a bad payload, an unsupported kind says nothing against the session. The last record is
  // the write start, with no CONTROL_SESSION_FAILED after it, and the tap that follows finds the
  // session still in its slot.
  const auto outcome = execute(InputEvent{InputEvent::Screenshot{}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "event is not supported by scrcpy control");
  EXPECT_EQ(events.phased_names().back(), "CONTROL_LATENCY/SCRCPY_WRITE_START");
  events.clear();
  ASSERT_TRUE(execute(InputEvent{InputEvent::Tap{1, 1}}));
  EXPECT_EQ(events.phased_names().front(), "CONTROL_SESSION_REUSE");
}

TEST_F(control_execution, clipboard_uses_the_next_sequence_and_waits_for_its_ack) {
  ASSERT_TRUE(execute(InputEvent{InputEvent::Tap{1, 1}}));
  const std::uint64_t before = counter();
  // An acknowledgement of another number comes first and is passed over.
  server->configure([](auto& config) { config.ack = scrcpy::AckMode::other_first; });
  ASSERT_TRUE(execute(InputEvent{InputEvent::Clipboard{"abc"}}));
  // Two touch messages from the opening tap come first, which puts the clipboard message at index
  // 2.
  const auto controls = controls_after(3);
  ASSERT_EQ(controls.size(), 3u);
  EXPECT_EQ(controls[2].type, kSetClipboard);
  // The sequence goes up by one for this message, and the acknowledgement has to carry the same
  // number to count.
  EXPECT_EQ(controls[2].sequence, before + 1);
  EXPECT_TRUE(controls[2].paste);
  EXPECT_EQ(server->record().pasted, (std::vector<std::string>{"abc"}));

  server->configure([](auto& config) { config.ack = scrcpy::AckMode::wrong_sequence; });
  // No matching acknowledgement will come now, so the whole deadline is spent waiting; the
  // generous one would stall the case.
  write_deadline = 500ms;
  const auto unacknowledged = execute(InputEvent{InputEvent::Clipboard{"def"}});
  ASSERT_FALSE(unacknowledged);
  EXPECT_EQ(unacknowledged.error().message,
            "video stream did not become ready: persistent clipboard control timed out");
  EXPECT_EQ(events.all().back().second["event"], "clipboard");
  EXPECT_EQ(counter(), 0u); // the slot is empty: the session was discarded
}

TEST_F(control_execution, events_for_one_phone_run_one_at_a_time) {
  // With wait, the press stays in its hold until advance is called, which gives the tap time to
  // queue behind it.
  auto& time = gesture_time_that(async::ManualTime::Sleeps::wait);
  const auto pressed_at = time.now();
  auto& runtime = async::default_runtime();
  auto press =
      async::spawn(runtime, execute_control_via_persistent_session(
                                context(), adb(), server_file(), serial,
                                InputEvent{InputEvent::LongPress{10, 10, 300}}, "d", 1, options()));
  // The press holds the slot through its hold, and only then does the tap ask for it.
  ASSERT_TRUE(async::testing::eventually([&] { return time.sleeper_count() == 1; }));
  EXPECT_EQ(time.deadlines(), (std::vector{pressed_at + 300ms}));
  auto tap = async::spawn(runtime, execute_control_via_persistent_session(
                                       context(), adb(), server_file(), serial,
                                       InputEvent{InputEvent::Tap{20, 20}}, "d", 2, options()));
  const auto slot = run(sessions.slot(serial));
  // A waiter on the lock proves that the tap has reached the slot. If the time were advanced
  // earlier, the press could finish before the tap asked, and the order of messages would prove
  // nothing.
  const bool tap_waits = async::testing::eventually([&] { return slot->lock.waiter_count() == 1; });
  EXPECT_TRUE(tap_waits);
  EXPECT_EQ(tap.status(), async::TaskStatus::running);
  // Ends the hold: the press sends its touch up and releases the slot, and the tap can go ahead.
  time.advance(300ms);
  const auto pressed = run(press.join());
  const auto tapped = run(tap.join());
  // The join results say that both tasks ran to their end; the statuses inside them, checked next,
  // say whether the events succeeded.
  ASSERT_TRUE(pressed && tapped);
  EXPECT_TRUE(*pressed);
  EXPECT_TRUE(*tapped);
  const auto controls = controls_after(4);
  ASSERT_EQ(controls.size(), 4u);
  // The x coordinate tells the two events apart, 10 for the press and 20 for the tap, so an
  // interleaved pair would show here.
  const std::pair<std::uint8_t, std::uint32_t> sent[] = {
      {kTouchDown, 10}, {kTouchUp, 10}, {kTouchDown, 20}, {kTouchUp, 20}};
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(std::pair(controls[i].action, controls[i].x), sent[i]) << i;
}

TEST_F(control_execution, session_that_died_on_the_phone_fails_its_next_write_and_is_replaced) {
  ASSERT_TRUE(execute(InputEvent{InputEvent::Tap{1, 1}}));
  server->stop_running();
  ASSERT_TRUE(server->wait_for([](const auto& record) { return record.running == 0; },
                               kavro::testing::kHang));
  // The reader sees the connection end; adb would still take (and drop) bytes written to it.
  ASSERT_TRUE(async::testing::eventually([&] {
    // Polls under the slot's lock until the reader has stored its final status. The session is
    // still in the slot at this point, because the next event is what discards it.
    return run([](PersistentControlSessionMap& map, std::string serial) -> asio::awaitable<bool> {
      auto slot = co_await map.slot(serial);
      auto held = co_await slot->lock.lock();
      co_return slot->session->reader_status().borrow()->has_value();
    }(sessions, serial));
  }));
  events.clear();
  const auto failed = execute(InputEvent{InputEvent::Tap{2, 2}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "video stream did not become ready: scrcpy control "
                                    "connection ended: read-message-type:early eof");
  // The dead session is taken up for reuse and fails on the write. The event is not retried on a
  // new session within the same call, so its caller gets the error.
  EXPECT_EQ(events.phased_names(),
            (std::vector<std::string>{"CONTROL_SESSION_REUSE", "CONTROL_LATENCY/SCRCPY_WRITE_START",
                                      "CONTROL_SESSION_FAILED/execute"}));
  // The next event starts a fresh one.
  events.clear();
  ASSERT_TRUE(execute(InputEvent{InputEvent::Tap{3, 3}}));
  EXPECT_EQ(events.phased_names().front(), "CONTROL_SESSION_CREATE/start");
  // One launch for the first tap and one for the third; the failed tap added none.
  EXPECT_EQ(server->record().launches.size(), 2u);
}

TEST_F(control_execution, failed_start_is_recorded_and_the_fallback_follows) {
  server->configure([](auto& config) { config.exit_at_once = true; });
  // Kept as a constant because the same event is used twice, first on the session and then through
  // the fallback.
  const InputEvent tap{InputEvent::Tap{100, 200}};
  const auto failed = execute(tap, 9);
  ASSERT_FALSE(failed);
  // No write start is recorded, as the attempt ended before there was a session to write to.
  EXPECT_EQ(events.phased_names(), (std::vector<std::string>{"CONTROL_SESSION_CREATE/start",
                                                             "CONTROL_SESSION_FAILED/create"}));
  EXPECT_EQ(events.all().back().second["error"], failed.error().message);

  // The caller carries the same event out through adb.
  const auto fallen_back = run(
      execute_control_via_adb_fallback(push_locks, events.sink(), adb(), server_file(), serial, tap,
                                       failed.error().message, "device-1", 9,
                                       {.clipboard_limits = generous_clipboard_limits(),
                                        .direct_shell_timeout = kavro::testing::kGenerousLimit}));
  ASSERT_TRUE(fallen_back) << fallen_back.error().message;
  EXPECT_EQ(events.phased_names().back(), "CONTROL_ADB_FALLBACK");
  EXPECT_EQ(events.all().back().second["scrcpyError"], failed.error().message);
  // These are the phone's own input commands, which shows that the tap went through the shell and
  // not through a scrcpy server.
  const auto inputs = phone->record().inputs;
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].verb, "tap");
  EXPECT_EQ(inputs[0].args, (std::vector<std::string>{"100", "200"}));
}

// A clipboard subscription starts a phone's session from the shared runtime while the phone's
// events run on another; at exit the shared runtime may stop first. The session's sockets are its
// registry's, so an event in flight still ends on them, and the event runtime's own stop ends
// the next one by its abort rather than at the grace.
TEST_F(control_execution, a_session_started_from_another_runtime_outlives_that_runtime) {
  // One thread each, named apart, so that the thread name checked near the end tells which runtime
  // serves the session.
  async::Runtime home({.threads = 1, .thread_name = "kavro-home"});
  async::Runtime starter({.threads = 1, .thread_name = "kavro-starter"});
  PersistentControlSessionMap on_home(home);
  // The coroutine runs on the starter but passes map.home() to the start, which is what ties the
  // session's sockets to the home runtime. The slot's lock is held until the session has been
  // stored.
  async::testing::block_on(
      starter,
      [](PersistentControlSessionMap& map, ScrcpyServerPushLocks& push_locks, adb::AdbTool adb,
         std::filesystem::path server, std::string serial) -> asio::awaitable<void> {
        auto slot = co_await map.slot(serial);
        auto held = co_await slot->lock.lock();
        auto started = co_await start_persistent_control_session(
            map.home(), push_locks, adb, server, serial, generous_session_limits());
        EXPECT_TRUE(started);
        if (started)
          slot->session.emplace(std::move(*started));
      }(on_home, push_locks, adb(), server_file(), serial));

  auto& time = gesture_time_that(async::ManualTime::Sleeps::wait);
  // A long press from the home's side, held after its touch down until the test moves the time.
  const auto long_press = [&](std::uint32_t x, std::int64_t event_id) {
    return async::spawn(
        home, execute_control_via_persistent_session(on(on_home), adb(), server_file(), serial,
                                                     InputEvent{InputEvent::LongPress{x, 40, 300}},
                                                     "d", event_id, options()));
  };
  // x differs between the two presses, 30 here and 50 later, so a recorded touch can be traced to
  // its press.
  auto press = long_press(30, 1);
  ASSERT_TRUE(async::testing::eventually([&] { return time.sleeper_count() == 1; }));
  // The starter stops while the press is between its touch down and its touch up, so the touch up
  // has to be written after that runtime is gone.
  starter.shutdown();
  time.advance(300ms);
  // A bounded wait comes before the join: if the touch up hung, joining straight away would block
  // the case instead of failing it with this message.
  ASSERT_TRUE(async::testing::eventually([&] { return press.is_finished(); }))
      << "the touch up waits on the stopped runtime";
  const auto pressed = run(press.join());
  ASSERT_TRUE(pressed && *pressed);
  EXPECT_EQ(events.phased_names().back(), "CONTROL_SCRCPY_EXEC");
  const auto controls = controls_after(2);
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(std::pair(controls[1].action, controls[1].x), std::pair(kTouchUp, 30u));
  // The session is still in its slot after the starter's stop, so the next press can reuse it.
  const auto slot = run(on_home.slot(serial));
  ASSERT_TRUE(slot->session);
  EXPECT_EQ(async::testing::thread_name_of(slot->session->io_executor()), "kavro-home");

  auto next = long_press(50, 2);
  // The second press has to be asleep in its hold before the stop. The time is not advanced again,
  // so the abort is what ends it.
  ASSERT_TRUE(async::testing::eventually([&] { return time.sleeper_count() == 1; }));
  home.shutdown();
  // Unwound by its abort: a runtime stopped at its grace leaves its coroutines where they were.
  EXPECT_EQ(next.status(), async::TaskStatus::aborted);
}

} // namespace
} // namespace kavro::mirror::testing
