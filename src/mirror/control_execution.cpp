/*
 * Carries out one input event on a phone's long-lived control session, starting that session when
 * the slot is empty. The public call moves everything to the registry's home runtime; there the
 * slot is looked up under the registry lock, then locked itself for the rest of the execution. A
 * session that fails while carrying out an event is dropped from its slot, while an unsupported
 * event leaves it in place. Host events mark the steps along the way, and their times come from
 * two clocks: wall time for the stamp, the async clock for durations.
 */
#include "mirror/control_execution.hpp"

#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "mirror/detail/control_actions.hpp"

#include <algorithm>

namespace kavro::mirror {
namespace {

namespace asio = boost::asio;

// The host events of one execution, each with the serial, the device id and the event id.
class ExecutionRecords {
public:
  // Keeps references to the log, serial and device id, so these must outlive the object; in an
  // execution they are the coroutine's own parameters.
  ExecutionRecords(const shell::HostEventLog& log, const std::string& serial,
                   const std::string& device_id, std::int64_t event_id)
      : log_(log), serial_(serial), device_id_(device_id), event_id_(event_id) {}

  void reuse() const { record("CONTROL_SESSION_REUSE", identity()); }
  // Written twice for a successful start: "start" before the attempt and "ready" once the slot
  // holds the session.
  void create(std::string_view phase) const {
    auto details = identity();
    details["phase"] = phase;
    record("CONTROL_SESSION_CREATE", details);
  }
  void create_failed(const std::string& error) const {
    auto details = identity();
    details["phase"] = "create";
    details["error"] = error;
    record("CONTROL_SESSION_FAILED", details);
  }
  void latency(std::int64_t timestamp_ms) const {
    auto details = identity();
    details["phase"] = "SCRCPY_WRITE_START";
    details["timestampMs"] = timestamp_ms;
    record("CONTROL_LATENCY", details);
  }
  void executed(std::string_view kind, std::int64_t duration_ms) const {
    auto details = identity();
    details["event"] = kind;
    details["success"] = true;
    details["scrcpyWriteDurationMs"] = duration_ms;
    record("CONTROL_SCRCPY_EXEC", details);
  }
  void execute_failed(std::string_view kind, std::int64_t duration_ms,
                      const std::string& error) const {
    auto details = identity();
    details["phase"] = "execute";
    details["event"] = kind;
    details["scrcpyWriteDurationMs"] = duration_ms;
    details["error"] = error;
    record("CONTROL_SESSION_FAILED", details);
  }

private:
  // The fields shared by every record; each caller gets a fresh object and adds its own to it.
  json::Value identity() const {
    json::Value details = json::Value::object();
    details["serial"] = serial_;
    details["deviceId"] = device_id_;
    details["eventId"] = event_id_;
    return details;
  }
  void record(std::string_view name, const json::Value& details) const { log_(name, details); }

  const shell::HostEventLog& log_;
  const std::string& serial_;
  const std::string& device_id_;
  std::int64_t event_id_;
};

// Whole milliseconds, rounded down: 1.9 ms gives 1.
std::int64_t elapsed_ms(async::Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(async::Clock::now() - since).count();
}

} // namespace

asio::awaitable<std::shared_ptr<ControlSessionSlot>>
PersistentControlSessionMap::slot(std::string_view serial) {
  // The guard is released on return, so the caller waits for the slot's own lock without blocking
  // lookups for other phones. A new slot holds no session yet.
  auto guard = co_await lock_.lock();
  auto& entry = slots_[std::string(serial)];
  if (!entry)
    entry = std::make_shared<ControlSessionSlot>();
  co_return entry;
}

asio::awaitable<void> PersistentControlSessionMap::remove(std::string_view serial) {
  // On the home, where the session's sockets are, since it may end here.
  co_await async::run_on(home_, remove_at_home(std::string(serial)));
}

asio::awaitable<void> PersistentControlSessionMap::remove_at_home(std::string serial) {
  std::shared_ptr<ControlSessionSlot> removed;
  {
    auto guard = co_await lock_.lock();
    const auto found = slots_.find(serial);
    if (found == slots_.end())
      co_return;
    // An execution in progress shares ownership of the slot, so in that case the session lives on
    // until that execution lets go of it.
    removed = std::move(found->second);
    slots_.erase(found);
  }
  // `removed` goes after the unlock: the session may end with it.
}

namespace {

// Parameters are taken by value, so the coroutine owns them across its waits. The registry, push
// locks and clocks inside `context` are references and must outlive it.
asio::awaitable<Status> execute_at_home(ControlExecutionContext context, adb::AdbTool adb,
                                        std::filesystem::path server_path, std::string serial,
                                        adb::InputEvent event, std::string device_id,
                                        std::int64_t event_id, ControlExecutionOptions options) {
  PersistentControlSessionMap& sessions = context.sessions;
  const ExecutionRecords records(context.log, serial, device_id, event_id);

  const auto slot = co_await sessions.slot(serial);
  // Two events for one phone get the same slot: the second waits here and then reuses the session
  // that the first one started.
  auto held = co_await slot->lock.lock();

  if (slot->session) {
    records.reuse();
  } else {
    records.create("start");
    auto started = co_await start_persistent_control_session(
        sessions.home(), context.push_locks, adb, server_path, serial, options.session_limits);
    if (!started) {
      // The slot stays empty after a failed start, so the next event for this phone tries to start
      // a session again.
      const std::string error = started.error().text();
      records.create_failed(error);
      co_return fail(error);
    }
    slot->session.emplace(std::move(*started));
    records.create("ready");
  }
  if (!slot->session)
    co_return fail(kSessionUnavailable);

  // Taken after the session is ready, so the recorded duration covers the event's writes and
  // pauses but not the start.
  const auto start = async::Clock::now();
  // A wall clock set before 1970 would give a negative stamp; it is recorded as 0.
  records.latency(std::max<std::int64_t>(0, now_unix_millis(context.wall_clock)));
  auto outcome = co_await carry_out_control_event(*slot->session, event, options.write_deadline,
                                                  context.gesture_time);
  const std::string kind(adb::input_event_kind_name(event));
  // The session itself is still usable, so it is kept for the next event. No success or failure
  // record is written for this case.
  if (outcome && *outcome == ActionOutcome::unsupported) {
    co_return fail(kNotSupportedByScrcpy);
  }
  if (outcome) {
    records.executed(kind, elapsed_ms(start));
    co_return Status{};
  }
  const std::string error = outcome.error().text();
  // Measured before the session is dropped, so that the time needed to end it is not counted. The
  // drop happens under the slot's lock, and the next event waiting there finds the slot empty and
  // starts anew.
  const std::int64_t duration = elapsed_ms(start);
  slot->session.reset();
  records.execute_failed(kind, duration, error);
  co_return fail(error);
}

} // namespace

asio::awaitable<Status>
execute_control_via_persistent_session(ControlExecutionContext context, adb::AdbTool adb,
                                       std::filesystem::path server_path, std::string serial,
                                       adb::InputEvent event, std::string device_id,
                                       std::int64_t event_id, ControlExecutionOptions options) {
  // Executions asked for from different runtimes meet on this one, where the slot's lock and the
  // session's sockets are used.
  async::Runtime& home = context.sessions.home();
  // The slot's lock, the start and every write and pause of the event on the session's home.
  co_return co_await async::run_on(home, execute_at_home(std::move(context), std::move(adb),
                                                         std::move(server_path), std::move(serial),
                                                         std::move(event), std::move(device_id),
                                                         event_id, std::move(options)));
}

} // namespace kavro::mirror
