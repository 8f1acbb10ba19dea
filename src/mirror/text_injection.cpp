/*
 * Carries out one text action on a phone's persistent control session, reusing a registered
 * session or starting one. inject_text_via_session gets the entry, holds its lock while type_text
 * or paste_text runs, and unregisters it when they return a failure. The registry's own lock
 * covers just the map steps, so a slow phone does not hold up lookups for others. Sessions are
 * shared pointers, so one taken out of the map lives on until its last user lets go.
 */
#include "mirror/text_injection.hpp"

#include "core/async/time.hpp"
#include "mirror/control_messages.hpp"
#include "mirror/detail/control_actions.hpp"
#include "mirror/scrcpy_adb.hpp"

namespace kavro::mirror {
namespace {

namespace asio = boost::asio;

asio::awaitable<ScrcpyResult<void>> type_text(PersistentControlSession& session,
                                              const std::string& text,
                                              std::chrono::nanoseconds deadline) {
  // Tested before encoding, so text that does not fit fails with nothing sent.
  if (!control_text_fits(text))
    co_return fail(ScrcpyError::process(std::string(kInvalidText)));
  const auto message = encode_inject_text(text);
  auto written = co_await session.timed_write(message, deadline);
  if (!written)
    co_return fail(timed_write_error(written.error(), kTextInjectionTimedOut));
  co_return ScrcpyResult<void>{};
}

asio::awaitable<ScrcpyResult<void>> paste_text(PersistentControlSession& session,
                                               const std::string& text,
                                               std::chrono::nanoseconds deadline) {
  if (!control_text_fits(text)) {
    co_return fail(ScrcpyError::process(std::string(kInvalidClipboardText)));
  }
  // The same number goes into the message and into the wait for its acknowledgement, which ties
  // the two together.
  const std::uint64_t sequence = session.next_clipboard_sequence();
  // Paste flag clear: the server only sets the clipboard; the paste key below pastes.
  const auto message = encode_set_clipboard(text, sequence, false);
  auto exchanged = co_await session.timed_write_and_acknowledge(message, sequence, deadline);
  if (!exchanged)
    co_return fail(timed_write_error(exchanged.error(), kTextControlTimedOut));
  // The key travels through a separate adb command, not the control session, so its place after
  // the clipboard change rests on the acknowledgement and this pause.
  co_await async::sleep(kPasteKeyPause);
  auto pasted = co_await run_scrcpy_adb(kPasteKeyLimit, session.adb(), session.serial(),
                                        {"shell", "input", "keyevent", "279"});
  if (!pasted)
    co_return fail(pasted.error());
  co_return ScrcpyResult<void>{};
}

} // namespace

asio::awaitable<std::shared_ptr<LocalControlSession>>
LocalControlSessionMap::find(std::string_view serial) {
  auto guard = co_await lock_.lock();
  const auto found = sessions_.find(std::string(serial));
  co_return found == sessions_.end() ? nullptr : found->second;
}

asio::awaitable<std::shared_ptr<LocalControlSession>>
LocalControlSessionMap::insert_first(std::string_view serial,
                                     std::shared_ptr<LocalControlSession> started) {
  auto guard = co_await lock_.lock();
  // For a new serial operator[] creates a null entry, filled before the lock is released, so other
  // callers do not see it empty.
  auto& entry = sessions_[std::string(serial)];
  if (!entry)
    entry = std::move(started);
  co_return entry;
}

asio::awaitable<void>
LocalControlSessionMap::remove_if_same(std::string_view serial,
                                       const std::shared_ptr<LocalControlSession>& session) {
  // Declared ahead of the guard and filled from the map, so a last reference is dropped after the
  // unlock and the session is not destroyed under the registry lock.
  std::shared_ptr<LocalControlSession> removed;
  auto guard = co_await lock_.lock();
  const auto found = sessions_.find(std::string(serial));
  // Compared by pointer: if another call has already put a new session under this serial, that one
  // stays.
  if (found != sessions_.end() && found->second == session) {
    removed = std::move(found->second);
    sessions_.erase(found);
  }
  guard.unlock();
}

asio::awaitable<void> LocalControlSessionMap::remove(std::string_view serial) {
  std::shared_ptr<LocalControlSession> removed;
  auto guard = co_await lock_.lock();
  if (const auto found = sessions_.find(std::string(serial)); found != sessions_.end()) {
    removed = std::move(found->second);
    sessions_.erase(found);
  }
  guard.unlock();
}

LocalControlSessionMap& local_control_sessions() {
  // Never destroyed, like every process-wide registry.
  static auto* const sessions = new LocalControlSessionMap(async::default_runtime());
  return *sessions;
}

// The serial is taken by value, so the view handed to remove stays valid while the coroutine is
// suspended.
asio::awaitable<void> remove_local_control_session(std::string serial) {
  co_await local_control_sessions().remove(serial);
}

asio::awaitable<Status> inject_text_via_session(LocalControlSessionMap& sessions,
                                                ScrcpyServerPushLocks& push_locks, adb::AdbTool adb,
                                                std::filesystem::path server_path,
                                                std::string serial, std::string text, bool paste,
                                                TextInjectionOptions options) {
  auto entry = co_await sessions.find(serial);
  if (!entry) {
    // The registry lock is not held during the start, so two calls for one serial may both start a
    // session; insert_first settles which is used.
    auto started = co_await start_persistent_control_session(
        sessions.home(), push_locks, adb, server_path, serial, options.session_limits);
    if (!started)
      co_return fail(started.error().text());
    // When another call registered first, the new session ends here unused.
    entry = co_await sessions.insert_first(
        serial, std::make_shared<LocalControlSession>(std::move(*started)));
  }

  ScrcpyResult<void> injected;
  {
    // Held for the whole action, so another text cannot slip in between setting the clipboard and
    // pressing paste. The scope closes before remove_if_same, which takes the registry lock.
    auto held = co_await entry->lock.lock();
    if (paste) {
      injected = co_await paste_text(entry->session, text, options.write_deadline);
    } else {
      injected = co_await type_text(entry->session, text, options.write_deadline);
    }
  }
  if (injected)
    co_return Status{};
  // A text refused for not fitting also ends up here and costs the session its entry.
  co_await sessions.remove_if_same(serial, entry);
  co_return fail(injected.error().text());
}

} // namespace kavro::mirror
