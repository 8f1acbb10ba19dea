#pragma once

// Typing and pasting text into a phone from the application window's preview, through the
// preview's own persistent sessions (a registry separate from the host's). A failed injection
// takes its session out of the registry, so the next local control starts a fresh one.

#include "core/async/mutex.hpp"
#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "mirror/control_session.hpp"
#include "mirror/control_writes.hpp"
#include "mirror/placement.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavro::mirror {

inline constexpr std::string_view kTextControlTimedOut = "persistent text control timed out";
inline constexpr std::chrono::milliseconds kPasteKeyPause{100};

// A started session with the lock that local controls on the phone take for their whole action.
struct LocalControlSession {
  explicit LocalControlSession(PersistentControlSession started) : session(std::move(started)) {}
  async::Mutex lock;
  PersistentControlSession session;
};

// Serial to a started session; an entry is never empty. The registry lock is held only to find,
// insert or remove, never with a session's lock. Its sessions are started on `home`, which their
// sockets then belong to.
class LocalControlSessionMap {
public:
  explicit LocalControlSessionMap(async::Runtime& home) : home_(home) {}

  [[nodiscard]] async::Runtime& home() const { return home_; }
  boost::asio::awaitable<std::shared_ptr<LocalControlSession>> find(std::string_view serial);
  // Registers `started` unless the serial has an entry already; gives the registered one.
  boost::asio::awaitable<std::shared_ptr<LocalControlSession>>
  insert_first(std::string_view serial, std::shared_ptr<LocalControlSession> started);
  // Removes the entry only while it is still `session`.
  boost::asio::awaitable<void> remove_if_same(std::string_view serial,
                                              const std::shared_ptr<LocalControlSession>& session);
  boost::asio::awaitable<void> remove(std::string_view serial);

private:
  async::Runtime& home_;
  async::Mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<LocalControlSession>> sessions_;
};

// The process's local registry, created empty on first use; its sessions live on the default
// runtime, where the local commands run.
LocalControlSessionMap& local_control_sessions();

// Releases the phone's entry; its session ends with the last reference to it.
boost::asio::awaitable<void> remove_local_control_session(std::string serial);

struct TextInjectionOptions {
  ControlSessionLimits session_limits;
  std::chrono::nanoseconds write_deadline = kControlWriteDeadline;
};

// paste false: one INJECT_TEXT. paste true: SET_CLIPBOARD without paste, its acknowledgement,
// 100 ms, then the paste key 279 through adb. The phone's session is found in `sessions`, or
// started and registered there. Success, or the error's text.
boost::asio::awaitable<Status>
inject_text_via_session(LocalControlSessionMap& sessions, ScrcpyServerPushLocks& push_locks,
                        adb::AdbTool adb, std::filesystem::path server_path, std::string serial,
                        std::string text, bool paste, TextInjectionOptions options = {});

} // namespace kavro::mirror
