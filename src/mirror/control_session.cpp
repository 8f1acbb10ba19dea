/*
 * Starts a control server on a phone and wraps its connection in a session that can write to it. A
 * start goes through fixed steps on the home runtime: tool files, server placement, screen size,
 * forwarded server, first byte, and last a second handle on the socket for the reader task. The
 * reader reports through three channels: clipboard texts, the latest acknowledgement and its own
 * end. Writes look at that end status before sending, and an acknowledged write then waits on the
 * acknowledgement channel. The public write methods only hop to the home runtime, where their
 * private counterparts do the work.
 */
#include "mirror/control_session.hpp"

#include "core/async/time.hpp"
#include "core/text/utf8.hpp"
#include "mirror/launch_options.hpp"
#include "mirror/placement.hpp"
#include "mirror/scrcpy_adb.hpp"
#include "mirror/server_file.hpp"

#include <boost/asio/this_coro.hpp>
#include <charconv>

namespace kavro::mirror {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// Digits only after an optional "+", 1 to 65535.
std::optional<std::uint16_t> dimension(std::string_view text) {
  // from_chars takes no plus sign, so a single one is removed here. A second sign is refused
  // below: "+1080" gives 1080, "++1080" nothing.
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-')
    return std::nullopt;
  std::uint16_t value = 0;
  const auto* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, value);
  // Each test catches a different input: 70000 is out of range for 16 bits, "1080px" stops at the
  // p without an error, and "0" parses cleanly but is no size.
  if (parsed.ec != std::errc{} || parsed.ptr != end || value == 0)
    return std::nullopt;
  return value;
}

// The last run of non-white-space scalars; empty for a line of white space only.
std::string_view last_word(std::string_view line) {
  line = text::trim_end(line);
  // Ends up just past the last white space. In "Physical size: 1080x2400" it moves to 9, then 15,
  // which leaves "1080x2400". Without the trim above, a trailing space would leave an empty word.
  std::size_t word_start = 0;
  for (std::size_t position = 0; position < line.size();) {
    const auto scalar = text::decode_scalar(line, position);
    position += scalar.length;
    if (scalar.valid && text::is_white_space(scalar.scalar))
      word_start = position;
  }
  return line.substr(word_start);
}

// The server, the socket that gave its first byte, or a failure with the server's end.
struct ReadyServer {
  process::Child server;
  tcp::socket socket;
};

// Each round connects afresh, because adb accepts connections on a forwarded port before anything
// on the phone listens; only a byte proves the server is there. A connection that gives none is
// closed before the next round.
asio::awaitable<ScrcpyResult<ReadyServer>>
await_first_byte(process::Child server, const adb::AdbTool& adb, const std::string& serial,
                 std::uint16_t port, const ControlSessionLimits& limits) {
  const auto start = async::Clock::now();
  for (;;) {
    if (auto connected = co_await connect_loopback(port); connected) {
      const bool ready = co_await read_one_byte_within(*connected, limits.byte_wait);
      if (ready) {
        co_return ReadyServer{std::move(server), std::move(*connected)};
      }
    }
    // Looked at after the probe, so a byte that did arrive counts before the server's state. An
    // error from the check ends the wait at once.
    auto running = server_still_running(server);
    if (!running) {
      co_await remove_adb_forward(adb, serial, port);
      co_return fail(running.error());
    }
    // The limit is tested between rounds only, so a round under way can pass it: with the
    // defaults, a byte wait begun at 9.9 s may last until 10.9 s. A server that no longer runs
    // gives up here without waiting for the limit.
    if (*running && async::Clock::now() - start < limits.readiness) {
      co_await async::sleep(limits.probe_pause);
      continue;
    }
    // The exit is awaited only if the kill went through, so a refused kill cannot hold the start
    // here.
    if (server.kill())
      (void)co_await server.async_wait();
    co_await remove_adb_forward(adb, serial, port);
    co_return fail(ScrcpyError::not_ready(std::string(kControlNotReady)));
  }
}

} // namespace

std::optional<ScreenSize> parse_screen_size(std::string_view report) {
  while (!report.empty()) {
    const std::size_t newline = report.find('\n');
    std::string_view line = report.substr(0, newline);
    // Without a newline this was the last line; emptying the report ends the loop.
    report = newline == std::string_view::npos ? std::string_view{} : report.substr(newline + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    const std::string_view word = last_word(line);
    const std::size_t x = word.find('x');
    if (word.empty() || x == std::string_view::npos)
      continue;
    const auto width = dimension(word.substr(0, x));
    // Split at the first x, so "1080x24x7" leaves "24x7", which dimension refuses, and the search
    // goes on with the next line.
    const auto height = dimension(word.substr(x + 1));
    if (width && height)
      return ScreenSize{*width, *height};
  }
  return std::nullopt;
}

PersistentControlSession::PersistentControlSession(
    ServerSession server, std::shared_ptr<tcp::socket> control, ClipboardSender clipboard,
    AckReceiver acks, ReaderStatusReceiver status, async::Task<void> reader,
    std::uint64_t clipboard_sequence, ScreenSize screen)
    : reader_(std::move(reader)), server_(std::move(server)), control_(std::move(control)),
      clipboard_(std::move(clipboard)), acks_(std::move(acks)), status_(std::move(status)),
      clipboard_sequence_(clipboard_sequence), screen_(screen) {}

PersistentControlSession::~PersistentControlSession() {
  // Cancelled first, so the reader does not go on working while the server and the connection are
  // taken down.
  reader_.abort();
  server_.teardown();
  // Null in a session that was moved from, whose destructor runs too. The shutdown error is
  // dropped because the peer may be gone already and a destructor cannot report it.
  if (control_) {
    boost::system::error_code ignored;
    control_->shutdown(tcp::socket::shutdown_send, ignored);
  }
}

std::optional<TimedFailure> PersistentControlSession::ended() const {
  const auto reason = status_.borrow();
  if (!reason->has_value())
    return std::nullopt;
  // The first dereference opens the borrowed value, the second the optional in it. Marked as not
  // timed out, so timed_write_error passes this text on.
  return TimedFailure{.timed_out = false,
                      .io_error = std::string(kControlConnectionEnded) + **reason};
}

// The span does not own its bytes: the caller's buffer must live until the await ends.
asio::awaitable<TimedStatus>
PersistentControlSession::timed_write(std::span<const std::uint8_t> message,
                                      std::chrono::nanoseconds limit) {
  co_return co_await async::run_on(home(), write_at_home(message, limit));
}

asio::awaitable<TimedStatus>
PersistentControlSession::write_at_home(std::span<const std::uint8_t> message,
                                        std::chrono::nanoseconds limit) {
  if (auto failure = ended())
    co_return std::unexpected(std::move(*failure));
  co_return co_await write_all_within(*control_, message, limit);
}

asio::awaitable<TimedStatus> PersistentControlSession::timed_write_and_acknowledge(
    std::span<const std::uint8_t> message, std::uint64_t sequence, std::chrono::nanoseconds limit) {
  co_return co_await async::run_on(home(), exchange_at_home(message, sequence, limit));
}

asio::awaitable<TimedStatus>
PersistentControlSession::exchange_at_home(std::span<const std::uint8_t> message,
                                           std::uint64_t sequence, std::chrono::nanoseconds limit) {
  // Captures nothing: a coroutine's frame keeps its parameters, while captures would live only as
  // long as the lambda object.
  auto exchange = [](tcp::socket& socket, std::span<const std::uint8_t> bytes, AckReceiver& acks,
                     std::uint64_t expected) -> asio::awaitable<Status> {
    if (auto written = co_await write_all(socket, bytes); !written)
      co_return written;
    co_return co_await wait_for_clipboard_ack(acks, expected);
  };
  if (auto failure = ended())
    co_return std::unexpected(std::move(*failure));
  // One limit covers both steps: if the write takes 2 s of 3 s, the acknowledgement has 1 s left.
  co_return co_await within_deadline(limit, exchange(*control_, message, acks_, sequence));
}

namespace {

asio::awaitable<ScrcpyResult<PersistentControlSession>>
start_at_home(async::Runtime& home, ScrcpyServerPushLocks& push_locks, adb::AdbTool adb,
              stdfs::path server_path, std::string serial, ControlSessionLimits limits) {
  if (auto present = co_await check_tool_files(adb.adb_path, server_path); !present) {
    co_return fail(present.error());
  }
  if (auto placed = co_await ensure_scrcpy_server_on_device(push_locks, adb, server_path, serial);
      !placed) {
    co_return fail(placed.error());
  }
  auto report = co_await run_scrcpy_adb(kScreenSizeLimit, adb, serial, {"shell", "wm", "size"});
  if (!report)
    co_return fail(report.error());
  const auto screen = parse_screen_size(*report);
  if (!screen)
    co_return fail(ScrcpyError::not_ready(std::string(kNoScreenSize)));

  // Started only once the screen size is known, so an unreadable size costs no server process.
  auto server = co_await start_forwarded_server(adb, serial, persistent_control_options);
  if (!server)
    co_return fail(server.error());
  const std::uint16_t port = server->port;
  // Taken out before the process is moved into the wait; the two are joined again in the session's
  // StartedServer.
  process::Command phone_adb = std::move(server->server.phone_adb);
  auto ready =
      co_await await_first_byte(std::move(server->server.process), adb, serial, port, limits);
  if (!ready)
    co_return fail(ready.error());

  boost::system::error_code error;
  // Nagle's algorithm could otherwise hold back messages as small as these, 14 bytes for a key and
  // 32 for a touch.
  ready->socket.set_option(tcp::no_delay(true), error);
  // Folds a failed option and a failed duplication into one result, so a single branch removes the
  // forward for both.
  Result<tcp::socket> reading_half =
      error ? Result<tcp::socket>(kavro::fail(error.message())) : duplicate_socket(ready->socket);
  if (!reading_half) {
    co_await remove_adb_forward(adb, serial, port);
    co_return fail(ScrcpyError::not_ready(reading_half.error().message));
  }

  auto clipboard = async::broadcast::channel<std::string>(kClipboardBroadcastCapacity).first;
  // Both watches start empty; for the status that means the reader still runs, which is what
  // ended() tests. The senders move into the reader, and the session keeps only the receivers.
  auto [ack_sender, ack_receiver] = async::watch::channel<LatestAck>(std::nullopt);
  auto [status_sender, status_receiver] = async::watch::channel<ReaderStatus>(std::nullopt);
  auto reader =
      async::spawn(home, read_device_messages(std::move(*reading_half), clipboard,
                                              std::move(ack_sender), std::move(status_sender)));
  co_return PersistentControlSession(
      ServerSession(StartedServer{std::move(ready->server), std::move(phone_adb)}, std::move(adb),
                    std::move(serial), port),
      std::make_shared<tcp::socket>(std::move(ready->socket)), std::move(clipboard),
      std::move(ack_receiver), std::move(status_receiver), std::move(reader),
      draw_clipboard_sequence(), *screen);
}

} // namespace

// The home runtime must outlive the session too, since later writes find it again through the
// socket's executor.
asio::awaitable<ScrcpyResult<PersistentControlSession>>
start_persistent_control_session(async::Runtime& home, ScrcpyServerPushLocks& push_locks,
                                 adb::AdbTool adb, stdfs::path server_path, std::string serial,
                                 ControlSessionLimits limits) {
  co_return co_await async::run_on(home, start_at_home(home, push_locks, std::move(adb),
                                                       std::move(server_path), std::move(serial),
                                                       limits));
}

} // namespace kavro::mirror
