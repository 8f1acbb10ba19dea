/*
 * Answers a WebRTC offer and feeds the phone's shared capture into the resulting peer from a
 * detached task. The task subscribes first, waits for the connection, tries the cached keyframe
 * and then loops over live units, where shared session rules pick each write's time limit and
 * decide when to start sound or stop. The answer text goes back to the caller while the session
 * runs on by itself.
 */
#include "local/detail/preview_session.hpp"

#include "core/async/task.hpp"
#include "host/capture/capture_registry.hpp"
#include "host/signaling/peer_session.hpp"
#include "local/detail/device_serials.hpp"
#include "local/detail/local_sessions.hpp"
#include "webrtc/connection.hpp"

#include <boost/asio/this_coro.hpp>

namespace kavro::local {

namespace asio = boost::asio;

asio::awaitable<void> run_preview_session(host::HostRuntime runtime, std::string serial,
                                          std::shared_ptr<webrtc::SingleDevicePeer> peer,
                                          bool focused, PreviewSettings settings) {
  // Subscribed before the connection wait, so units can queue up during it; they are dropped once
  // the peer connects, and the picture starts from the cached keyframe rather than from stale
  // video.
  auto video = co_await host::subscribe_video_capture(runtime, serial, focused);
  host::LiveState state{.focused = focused};
  std::optional<webrtc::TransportError> error;
  if (co_await webrtc::wait_for_peer_connected(peer->peer, settings.connect_limit)) {
    host::drop_queued_units(video);
    // Only a completed write clears the keyframe wait. With no cached keyframe, or a write that
    // failed or ran out of time, the loop still starts in the waiting state.
    if (auto cached = co_await host::cached_video_keyframe(runtime, serial)) {
      if (co_await host::write_video_within(*peer, cached->bytes, settings.limits.bootstrap,
                                            error) == host::WriteOutcome::written)
        state.awaiting_keyframe = false;
    }
  }
  // Aborted before the peer is closed, however the session ends.
  async::AbortOnDrop<void> audio;
  auto& executing = async::Runtime::of(co_await asio::this_coro::executor);
  for (;;) {
    auto received = co_await host::next_live_unit(video, state);
    if (!received)
      break;
    // No limit means the rules skip this unit, so it is never written.
    const auto limit = host::live_write_limit(state, received->is_keyframe, settings.limits);
    if (!limit)
      continue;
    const auto outcome = co_await host::write_video_within(*peer, received->bytes, *limit, error);
    // A failed write counts as closed only if the peer itself says so; the rules get both facts
    // and decide whether the session ends.
    const bool closed = outcome == host::WriteOutcome::failed && webrtc::is_peer_closed(peer->peer);
    const auto after = host::after_live_write(state, outcome, closed);
    if (after.end_session)
      break;
    if (after.start_audio) {
      audio = async::spawn(
          executing, host::forward_session_audio(runtime, serial, peer, settings.limits.audio));
    }
  }
  // Dropping the handle here aborts the sound task now; left to the destructor, the abort would
  // come only after the close below had finished.
  audio = {};
  (void)co_await webrtc::close_peer_connection(peer->peer);
}

asio::awaitable<Result<std::string>>
start_preview_session(host::HostRuntime runtime, std::string serial, std::string offer,
                      bool focused, std::vector<webrtc::IceServer> ice_servers,
                      PreviewSettings settings) {
  auto answered = co_await webrtc::answer_preview_offer(offer, std::move(ice_servers),
                                                        settings.gathering_limit);
  if (!answered)
    co_return fail(answered.error().display());
  auto peer = std::make_shared<webrtc::SingleDevicePeer>(std::move(*answered));
  // Copied before the peer is moved into the session task, as the answer is still needed for the
  // return value.
  std::string answer = peer->answer_sdp;
  auto& executing = async::Runtime::of(co_await asio::this_coro::executor);
  // Detached, so the session outlives this call; the task takes the runtime, serial and peer by
  // value and depends on nothing in this frame.
  async::spawn(executing, run_preview_session(std::move(runtime), std::move(serial),
                                              std::move(peer), focused, settings))
      .detach();
  co_return answer;
}

asio::awaitable<Result<std::string>>
local_preview_offer(LocalContext local, std::string device_id, std::string offer, bool focused,
                    std::vector<webrtc::IceServer> ice_servers) {
  auto phone = streaming_phone(local, device_id, kNotThisUsbAccount);
  if (!phone)
    co_return fail(std::move(phone.error()));
  const PreviewSettings settings;
  co_return co_await start_preview_session(std::move(phone->runtime), std::move(phone->serial),
                                           std::move(offer), focused, std::move(ice_servers),
                                           settings);
}

} // namespace kavro::local
