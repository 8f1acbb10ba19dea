#pragma once

// A persistent control session: a control-only server on one phone whose connected socket is
// kept, so control messages leave at once, and whose clipboard texts and acknowledgements come
// back through the session's reader task. Dropping the session tears it all down. Its sockets and
// its reader belong to the runtime named at its start (its home), whoever starts or uses it:
// every write is carried out there, so its I/O never waits on the threads of whichever runtime
// touched it first.

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "mirror/device_messages.hpp"
#include "mirror/placement.hpp"
#include "mirror/scrcpy_error.hpp"
#include "mirror/server_session.hpp"
#include "mirror/socket_io.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::mirror {

inline constexpr std::string_view kNoScreenSize = "unable to determine Android screen size";
inline constexpr std::string_view kControlNotReady =
    "persistent Android text control did not become ready";
// In front of the reader's reason when a write is refused because the connection has ended.
inline constexpr std::string_view kControlConnectionEnded = "scrcpy control connection ended: ";

// How long a start waits for the server; tests shorten them.
struct ControlSessionLimits {
  // The start gives up once this much has passed (and the server still gave no byte).
  std::chrono::nanoseconds readiness = std::chrono::seconds(10);
  std::chrono::nanoseconds probe_pause = std::chrono::milliseconds(80);
  std::chrono::nanoseconds byte_wait = std::chrono::seconds(1);
};

struct ScreenSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

// The first line of a "wm size" report whose last word is WIDTHxHEIGHT, both 1 to 65535.
[[nodiscard]] std::optional<ScreenSize> parse_screen_size(std::string_view report);

class PersistentControlSession {
public:
  PersistentControlSession(ServerSession server, std::shared_ptr<tcp::socket> control,
                           ClipboardSender clipboard, AckReceiver acks, ReaderStatusReceiver status,
                           async::Task<void> reader, std::uint64_t clipboard_sequence,
                           ScreenSize screen);
  PersistentControlSession(PersistentControlSession&&) noexcept = default;
  PersistentControlSession& operator=(PersistentControlSession&&) = delete;
  PersistentControlSession(const PersistentControlSession&) = delete;
  // The reader is cancelled, the server killed, its forward's removal started, the sending
  // direction shut and the channel ends released.
  ~PersistentControlSession();

  [[nodiscard]] const adb::AdbTool& adb() const { return server_.adb(); }
  [[nodiscard]] const std::string& serial() const { return server_.serial(); }
  [[nodiscard]] std::uint16_t local_port() const { return server_.port(); }
  [[nodiscard]] ScreenSize screen() const { return screen_; }
  [[nodiscard]] const process::Child& server_process() const { return server_.server(); }
  // Where the session's socket I/O completes: an executor of its home.
  [[nodiscard]] boost::asio::any_io_executor io_executor() const {
    return control_->get_executor();
  }

  // The counter moved on by one (wrapping): the sequence of the next SET_CLIPBOARD.
  std::uint64_t next_clipboard_sequence() { return ++clipboard_sequence_; }
  [[nodiscard]] std::uint64_t clipboard_sequence() const { return clipboard_sequence_; }

  // A new receiver of the phone's clipboard texts from now on.
  [[nodiscard]] ClipboardReceiver subscribe_clipboard_events() const {
    return clipboard_.subscribe();
  }
  // Why the reader stopped, once it has.
  [[nodiscard]] ReaderStatusReceiver reader_status() const { return status_; }

  // The whole message under `limit`, written on the session's home: "write zero" when the socket
  // takes nothing. Once the reader has stopped, the server's side of the connection is gone (adb
  // keeps taking bytes for a while and drops them), so the write fails with
  // kControlConnectionEnded and the reason instead of reporting a message nobody will read as
  // sent.
  boost::asio::awaitable<TimedStatus> timed_write(std::span<const std::uint8_t> message,
                                                  std::chrono::nanoseconds limit);
  // The message, then its acknowledgement, all under one `limit`, on the session's home. The
  // caller holds the session's lock, which gives it sole use of the acknowledgement watch's
  // receiver.
  boost::asio::awaitable<TimedStatus>
  timed_write_and_acknowledge(std::span<const std::uint8_t> message, std::uint64_t sequence,
                              std::chrono::nanoseconds limit);

private:
  [[nodiscard]] std::optional<TimedFailure> ended() const;
  [[nodiscard]] async::Runtime& home() const { return async::Runtime::of(io_executor()); }
  boost::asio::awaitable<TimedStatus> write_at_home(std::span<const std::uint8_t> message,
                                                    std::chrono::nanoseconds limit);
  boost::asio::awaitable<TimedStatus> exchange_at_home(std::span<const std::uint8_t> message,
                                                       std::uint64_t sequence,
                                                       std::chrono::nanoseconds limit);

  // Declared in teardown order: the destructor ends the reader first.
  async::AbortOnDrop<void> reader_;
  ServerSession server_;
  std::shared_ptr<tcp::socket> control_;
  ClipboardSender clipboard_;
  AckReceiver acks_;
  ReaderStatusReceiver status_;
  std::uint64_t clipboard_sequence_ = 0;
  ScreenSize screen_;
};

// Places the server, reads the screen size, forwards a fresh port to a fresh identifier, starts
// the control server and waits for its first byte, all on `home`, which the session's sockets and
// reader then belong to. After any failure nothing is left: the forward is removed and the server
// killed. Writes no diagnostic records.
boost::asio::awaitable<ScrcpyResult<PersistentControlSession>>
start_persistent_control_session(async::Runtime& home, ScrcpyServerPushLocks& push_locks,
                                 adb::AdbTool adb, std::filesystem::path server_path,
                                 std::string serial, ControlSessionLimits limits = {});

} // namespace kavro::mirror
