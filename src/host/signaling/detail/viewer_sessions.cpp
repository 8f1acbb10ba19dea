/*
 * Supplies the functions that the dispatcher calls to start viewer sessions and the device
 * watcher. One set runs the real peer and shard sessions; the other only sends an end message that
 * says viewer sessions are unavailable.
 */
#include "host/signaling/detail/viewer_sessions.hpp"

#include "core/async/task.hpp"
#include "host/signaling/detail/device_watcher.hpp"
#include "host/signaling/detail/shard_session.hpp"
#include "host/signaling/peer_session.hpp"

namespace kavro::host {
namespace {

boost::asio::awaitable<void> report_unavailable(Uuid session_id, SignalingWriter writer) {
  // A closed queue means the connection and its writer are gone: nobody to tell.
  std::string end =
      write_outbound_signal(outbound::End{session_id, std::string(kViewerSessionsUnavailable)});
  static_cast<void>(co_await writer.send(std::move(end)));
}

// An ordinary function, not a coroutine: the id and the writer pass into the parameters of
// report_unavailable, so nothing refers to the session after the return.
boost::asio::awaitable<void> unavailable_offer(OfferSession session) {
  return report_unavailable(session.session_id, std::move(session.writer));
}

boost::asio::awaitable<void> unavailable_shard(ShardSession session) {
  return report_unavailable(session.session_id, std::move(session.writer));
}

} // namespace

ViewerSessionRunners unavailable_viewer_session_runners() {
  return {unavailable_offer, unavailable_shard,
          [](const HostRuntime&, const std::filesystem::path&) {}};
}

ViewerSessionRunners viewer_session_runners() {
  return {[](OfferSession session) { return run_peer_session(std::move(session)); },
          [](ShardSession session) { return run_shard_stream(std::move(session), {}); },
          [](const HostRuntime& runtime, const std::filesystem::path& adb_path) {
            // Detached, so the watcher runs on independently of whoever asked for it.
            async::spawn(watch_adb_devices(runtime, adb_path)).detach();
          }};
}

void ensure_device_watcher_once(const ViewerSessionRunners& runners, const HostRuntime& runtime,
                                const std::filesystem::path& adb_path, std::atomic<bool>& started) {
  // The exchange is atomic, so of several simultaneous callers just one sees false. It is also
  // evaluated first, so a call whose runners have no watcher still sets the flag.
  if (started.exchange(true) || !runners.ensure_device_watcher)
    return;
  runners.ensure_device_watcher(runtime, adb_path);
}

} // namespace kavro::host
