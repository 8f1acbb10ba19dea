/*
 * Takes one viewer from offer to closing signal over a WebRTC peer. run_peer_session_only answers
 * the offer, waits for the connection, sends the bootstrap and then loops over live units, one
 * write at a time; run_peer_session turns its result into the "end" message. LiveState links the
 * steps of that loop: next_live_unit marks a gap in it, live_write_limit reads it to choose a
 * unit's time limit, and after_live_write decides what follows the write. Audio runs beside the
 * loop as a task of its own on the same peer.
 */
#include "host/signaling/peer_session.hpp"

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "host/capture/audio_capture.hpp"
#include "host/capture/capture_registry.hpp"
#include "host/signaling/signaling_connection.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/sample_writing.hpp"

#include <boost/asio/this_coro.hpp>

namespace kavro::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using RecvKind = async::broadcast::RecvError::Kind;

// Durations handed over with each sample; no code here waits for them. On the 90 kHz RTP clock of
// H.264, 50 ms are 4500 ticks.
constexpr auto kVideoSampleDuration = 50ms;
constexpr auto kAudioSampleDuration = 20ms;

} // namespace

asio::awaitable<WriteOutcome> write_video_within(const webrtc::SingleDevicePeer& peer,
                                                 webrtc::SampleBytes bytes,
                                                 std::chrono::nanoseconds limit,
                                                 std::optional<webrtc::TransportError>& error) {
  // Two layers of result: an empty outer one means the limit passed, an inner one without a value
  // holds the transport's error. Only the second case sets `error`.
  auto written = co_await async::timeout(
      limit, webrtc::write_h264_sample(peer, std::move(bytes), kVideoSampleDuration));
  if (!written)
    co_return WriteOutcome::timed_out;
  if (!*written) {
    error = written->error();
    co_return WriteOutcome::failed;
  }
  co_return WriteOutcome::written;
}

asio::awaitable<std::optional<EncodedAccessUnit>> next_live_unit(VideoReceiver& video,
                                                                 LiveState& state) {
  for (;;) {
    auto received = co_await video.recv();
    if (received)
      co_return std::move(*received);
    if (received.error().kind() == RecvKind::closed)
      co_return std::nullopt;
    // The receiver fell behind and units were skipped. Later units may build on the skipped ones,
    // so the state asks for a keyframe while the loop goes on receiving.
    state.awaiting_keyframe = true;
  }
}

asio::awaitable<void> forward_session_audio(HostRuntime runtime, std::string adb_serial,
                                            std::shared_ptr<webrtc::SingleDevicePeer> peer,
                                            std::chrono::nanoseconds write_limit) {
  auto packets = co_await subscribe_audio_capture(runtime, adb_serial);
  for (;;) {
    auto packet = co_await packets.recv();
    if (!packet) {
      if (packet.error().kind() == RecvKind::closed)
        co_return;
      continue; // the missed packets are lost
    }
    // Lost when late or refused: sound never waits.
    (void)co_await async::timeout(
        write_limit, webrtc::write_opus_sample(*peer, std::move(*packet), kAudioSampleDuration));
  }
}

asio::awaitable<Status> run_peer_session_only(OfferSession session, PeerSessionOptions options) {
  auto answered = co_await webrtc::answer_preview_offer(session.sdp, session.ice_servers,
                                                        options.gathering_limit);
  if (!answered)
    co_return fail(answered.error().display());
  auto peer = std::make_shared<webrtc::SingleDevicePeer>(std::move(*answered));
  std::string answer =
      write_outbound_signal(outbound::Answer{{session.session_id, peer->answer_sdp}});
  // Sent before the wait for the connection, because the viewer cannot connect without the answer.
  if (!co_await session.writer.send(std::move(answer)))
    co_return fail(kWriterUnavailable);

  auto video = co_await subscribe_video_capture(session.runtime, session.adb_serial, session.focus);
  if (auto connected = co_await webrtc::wait_for_peer_connected(peer->peer, options.connect_limit);
      !connected)
    co_return fail(connected.error().display());
  // These units aged while the peers were connecting. The bootstrap snapshot is taken after this,
  // so the picture starts from recent units instead of that backlog.
  drop_queued_units(video);

  LiveState state{.focused = session.focus};
  // Aborted with the session however it ends.
  async::AbortOnDrop<void> audio;
  std::optional<webrtc::TransportError> error;
  {
    auto bootstrap = co_await snapshot_video_bootstrap(session.runtime, session.adb_serial);
    // A decoder cannot start without a keyframe, so any other bootstrap is skipped whole. A failed
    // or late write ends the bootstrap but not the session.
    if (!bootstrap.empty() && bootstrap.front().is_keyframe) {
      for (auto& unit : bootstrap) {
        if (co_await write_video_within(*peer, unit.bytes, options.limits.bootstrap, error) !=
            WriteOutcome::written)
          break;
      }
    }
    // Set whether or not the bootstrap went out: nothing shows that the next live unit directly
    // follows the last one sent.
    state.awaiting_keyframe = true;
  }

  auto& runtime = async::Runtime::of(co_await asio::this_coro::executor);
  for (;;) {
    auto received = co_await next_live_unit(video, state);
    if (!received)
      break;
    // No limit means that this unit is not to be sent; the loop moves on to the next.
    const auto limit = live_write_limit(state, received->is_keyframe, options.limits);
    if (!limit)
      continue;
    const auto outcome = co_await write_video_within(*peer, received->bytes, *limit, error);
    const bool closed = outcome == WriteOutcome::failed && webrtc::is_peer_closed(peer->peer);
    const auto after = after_live_write(state, outcome, closed);
    // If no write has stored an error, the failure text is empty.
    if (after.end_session)
      co_return fail(error ? error->display() : std::string());
    if (after.start_audio) {
      audio = async::spawn(runtime, forward_session_audio(session.runtime, session.adb_serial, peer,
                                                          options.limits.audio));
    }
    if (after.send_first_frame)
      (void)session.first_sample.send(true);
  }
  // Drops the audio task before the peer is closed; left to the end of the scope, it would still
  // be running during the close.
  audio = {};
  if (auto closed = co_await webrtc::close_peer_connection(peer->peer); !closed)
    co_return fail(closed.error().display());
  co_return Status{};
}

asio::awaitable<void> run_peer_session(OfferSession session, PeerSessionOptions options) {
  // The id and the writer are copied out first, because the session is moved away below and both
  // are needed for the "end".
  const Uuid session_id = session.session_id;
  SignalingWriter writer = session.writer;
  auto outcome = co_await run_peer_session_only(std::move(session), options);
  std::string reason =
      outcome ? std::string(kVideoStreamEnded) : end_reason(outcome.error().message);
  (void)co_await writer.send(write_outbound_signal(outbound::End{session_id, std::move(reason)}));
}

} // namespace kavro::host
