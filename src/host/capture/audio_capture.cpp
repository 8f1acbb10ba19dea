/*
 * Captures a phone's sound through an audio-only server and broadcasts its packets to subscribers.
 * The first subscriber for a serial registers an entry and spawns a detached task; later ones join
 * that entry's broadcast. The task starts the server, waits until its forwarded port delivers
 * data, then passes packets on until the stream ends, fails or has no listeners. The registry of
 * entries is shared and guarded by its lock; the capture id tells a task whether an entry is its
 * own.
 */
#include "host/capture/audio_capture.hpp"

#include "core/async/time.hpp"
#include "host/capture/detail/server_start.hpp"
#include "mirror/launch_options.hpp"
#include "mirror/scrcpy_adb.hpp"
#include "mirror/socket_io.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <system_error>

namespace kavro::host {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using mirror::ScrcpyError;

constexpr int kAudioAttempts = 3;
constexpr auto kPeekLimit = 1s;
constexpr auto kProbePause = 100ms;
constexpr std::size_t kHeaderBytes = 12;

// Shifts earlier bytes up as later ones arrive: 00 00 01 00 gives 256. Eight bytes fill the
// result; with more, the first ones would be shifted out.
std::uint64_t big_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const auto byte : bytes)
    value = (value << 8) | byte;
  return value;
}

// Gives the server up after a failed wait: killed, waited for, its forward removed.
asio::awaitable<void> give_up(const adb::AdbTool& adb, const std::string& serial,
                              std::uint16_t port, const process::Child& server) {
  (void)co_await mirror::stop_scrcpy_process(server);
  co_await mirror::remove_adb_forward(adb, serial, port);
}

// Connects again and again until a connection has a byte to read.
asio::awaitable<mirror::ScrcpyResult<asio::ip::tcp::socket>>
wait_for_audio_stream(const adb::AdbTool& adb, const std::string& serial, std::uint16_t port,
                      const process::Child& server, std::chrono::nanoseconds ready_timeout) {
  // One deadline covers all tries. It is looked at only after a failed try, so the wait can run
  // past it by the length of that try.
  const auto started = async::Clock::now();
  for (;;) {
    auto connected = co_await mirror::connect_loopback(port);
    if (connected) {
      // A connection alone proves little, since adb accepts on the forwarded port before anything
      // on the phone answers. The byte must stay unread, because packet parsing starts on this
      // same socket.
      if (co_await mirror::peek_byte_within(*connected, kPeekLimit) == mirror::ByteProbe::available)
        co_return std::move(*connected);
      connected->close();
      if (async::Clock::now() - started >= ready_timeout) {
        co_await give_up(adb, serial, port, server);
        co_return mirror::fail(ScrcpyError::not_ready(std::string(kAudioNotReady)));
      }
    } else {
      // The deadline comes before the process check, so a late failure reports the connection
      // error even if the server has already exited.
      if (async::Clock::now() - started >= ready_timeout) {
        co_await give_up(adb, serial, port, server);
        co_return mirror::fail(ScrcpyError::not_ready(connected.error()));
      }
      auto running = mirror::server_still_running(server);
      if (!running)
        co_return mirror::fail(running.error());
      // An exited server will not open the port any more, so waiting out the deadline is
      // pointless. With no process left to stop, only the forward is removed.
      if (!*running) {
        co_await mirror::remove_adb_forward(adb, serial, port);
        co_return mirror::fail(ScrcpyError::not_ready(std::string(kAudioUnavailable)));
      }
    }
    co_await async::sleep(kProbePause);
  }
}

// Another capture may have registered under the same serial, so the entry goes only if its capture
// id matches.
asio::awaitable<void> remove_own_audio_entry(const HostRuntime& runtime, const std::string& serial,
                                             const Uuid& capture_id) {
  auto guard = co_await runtime.audio_captures->lock.lock();
  auto& entries = runtime.audio_captures->entries;
  if (auto found = entries.find(serial);
      found != entries.end() && found->second.capture_id == capture_id)
    entries.erase(found);
}

// Streams until nobody listens or the stream ends; an error text when it fails.
asio::awaitable<Status> stream_audio(mirror::AudioServerSession& session, AudioSender& sender) {
  // Listeners are counted once per published frame. While a read is waiting for the phone, the
  // departure of the last listener goes unnoticed until the next frame has been read and sent.
  for (;;) {
    if (sender.receiver_count() == 0)
      co_return Status{};
    std::optional<AudioFrame> frame;
    // Config packets are read and dropped here; only the first frame without the config bit leaves
    // the loop.
    do {
      auto read = co_await read_audio_packet(session.audio_socket);
      if (!read)
        co_return fail(read.error().text());
      if (!*read)
        co_return Status{};
      frame = std::move(**read);
    } while (frame->is_config());
    (void)sender.send(std::move(frame->payload));
  }
}

} // namespace

// A packet is a 12-byte header, eight bytes of flags and four of payload length, followed by the
// payload. Length bytes 00 00 01 00 announce 256 payload bytes.
asio::awaitable<mirror::ScrcpyResult<std::optional<AudioFrame>>>
read_audio_packet(asio::ip::tcp::socket& socket) {
  std::array<std::uint8_t, kHeaderBytes> header{};
  auto [error, n] =
      co_await asio::async_read(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  // Comes before the other checks so that an aborted read is not reported as an ordinary stream
  // error.
  mirror::throw_if_aborted(error);
  if (error == asio::error::eof)
    co_return std::nullopt; // between frames or inside a header
  if (error)
    co_return mirror::fail(ScrcpyError::not_ready(error.message()));
  const auto length = big_endian(std::span(header).subspan(8, 4));
  // Checked before the buffer is allocated, so a corrupt length cannot request more than 262144
  // bytes. An empty payload is refused too.
  if (length < 1 || length > kMaxAudioPacketBytes)
    co_return mirror::fail(ScrcpyError::not_ready(std::string(kInvalidAudioPacketLength)));
  auto payload = std::make_shared<std::vector<std::uint8_t>>(length);
  // Unlike an end inside the header, an end inside the payload is an error, because the announced
  // packet is incomplete.
  if (auto read = co_await mirror::read_exact(socket, *payload); !read)
    co_return mirror::fail(ScrcpyError::not_ready(read.error().message));
  co_return AudioFrame{big_endian(std::span(header).first(8)), std::move(payload)};
}

asio::awaitable<mirror::ScrcpyResult<mirror::AudioServerSession>>
start_audio_stream(mirror::ScrcpyServerPushLocks& push_locks, adb::AdbTool adb,
                   stdfs::path server_path, mirror::AudioStreamConfig config) {
  // An invalid configuration is answered before the phone is touched.
  if (auto valid = mirror::validate_audio_stream_config(config); !valid)
    co_return mirror::fail(valid.error());
  // Refers into `config`, which the coroutine holds by value until it ends.
  const auto& serial = config.adb_serial;
  auto forwarded = co_await place_and_forward(push_locks, adb, server_path, serial);
  if (!forwarded)
    co_return mirror::fail(forwarded.error());
  const auto port = forwarded->port;
  const auto session_id = forwarded->session_id;
  auto words = mirror::launch_words(mirror::audio_capture_options(session_id, config.bit_rate));
  auto server = co_await mirror::spawn_scrcpy_server(adb, serial, std::move(words));
  if (!server) {
    // No server came up, so the forward is the only thing to undo.
    co_await mirror::remove_adb_forward(adb, serial, port);
    co_return mirror::fail(server.error());
  }
  auto socket =
      co_await wait_for_audio_stream(adb, serial, port, server->process, config.startup_timeout);
  // Stays clear when there is no socket, so the branch below tells the two failures apart by
  // `socket`.
  boost::system::error_code no_delay;
  if (socket)
    socket->set_option(asio::ip::tcp::no_delay(true), no_delay);
  if (!socket || no_delay) {
    // The session takes over the server and its forward, and gives them up when it leaves this
    // scope.
    mirror::ServerSession given_up(std::move(*server), adb, serial, port);
    if (!socket)
      co_return mirror::fail(socket.error());
    co_return mirror::fail(ScrcpyError::not_ready(no_delay.message()));
  }
  co_return mirror::AudioServerSession{mirror::ServerSession(std::move(*server), adb, serial, port),
                                       std::move(*socket)};
}

// Only a failed start is retried. Once a stream has begun, its end or failure finishes the
// capture, and a later subscriber starts a new one.
asio::awaitable<void> run_audio_capture(HostRuntime runtime, std::string serial, AudioSender sender,
                                        Uuid capture_id) {
  const auto& settings = *runtime.settings;
  for (int attempt = 1; attempt <= kAudioAttempts; ++attempt) {
    mirror::AudioStreamConfig config{.adb_serial = serial,
                                     .startup_timeout = settings.audio_ready_timeout,
                                     .bit_rate = kAudioBitRate};
    auto session = co_await start_audio_stream(runtime.context.push_locks(), runtime.adb,
                                               runtime.scrcpy_server_path, config);
    if (session) {
      // The routine's error text is discarded; the session is given up as it goes.
      (void)co_await stream_audio(*session, sender);
      break;
    }
    if (attempt == kAudioAttempts)
      break; // ends with kAudioGivenUp and the last error, which nobody reads
    std::fprintf(stderr, "Android audio capture attempt %d failed: %s\n", attempt,
                 session.error().text().c_str());
    // The pause grows with the attempt: one unit after the first failure, two after the second,
    // none after the third.
    co_await async::sleep(settings.audio_retry_pause * attempt);
  }
  // The registry entry holds another copy of the sender, so this capture lets go of the broadcast
  // fully only when the entry is erased as well.
  sender = AudioSender();
  co_await remove_own_audio_entry(runtime, serial, capture_id);
}

// The lock is held from the lookup to the insertion, so two simultaneous subscribers cannot both
// start a capture for one serial.
asio::awaitable<AudioReceiver> subscribe_audio_capture(HostRuntime runtime, std::string serial) {
  auto& registry = *runtime.audio_captures;
  auto guard = co_await registry.lock.lock();
  if (auto found = registry.entries.find(serial); found != registry.entries.end())
    co_return found->second.sender.subscribe();
  // This receiver exists before the task runs, so the task's first listener count is not zero
  // unless the caller has already dropped it.
  auto [sender, receiver] = async::broadcast::channel<webrtc::SampleBytes>(kAudioBroadcastCapacity);
  const auto capture_id = Uuid::new_v4();
  registry.entries.emplace(serial, AudioCaptureEntry{sender, capture_id});
  // Released before the task is spawned, since the task takes the same lock to remove its entry.
  guard.unlock();
  auto& executing = async::Runtime::of(co_await asio::this_coro::executor);
  async::spawn(executing, run_audio_capture(std::move(runtime), std::move(serial),
                                            std::move(sender), capture_id))
      .detach();
  co_return std::move(receiver);
}

} // namespace kavro::host
