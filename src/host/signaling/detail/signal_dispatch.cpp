/*
 * Reads one text frame from the cloud and acts on it. A frame is dropped quietly while the ADB
 * endpoint is not ready or when a phone it names cannot be reached; an unreadable frame or a relay
 * failure returns a text instead. Offers first have their ICE servers merged, then start a session
 * task that is stored in the connection's session map under the session id, replacing an earlier
 * one. An end message aborts the stored task, and a control event is pushed to its phone's lane.
 */
#include "host/signaling/detail/signal_dispatch.hpp"

#include "adb/transport_registry.hpp"
#include "core/async/runtime.hpp"
#include "host/capture/encoder_adaptation.hpp"
#include "host/signaling/relay_config.hpp"

#include <boost/asio/this_coro.hpp>
#include <type_traits>

namespace kavro::host {
namespace {

namespace asio = boost::asio;

// The operator's relay file is read for every offer: on the blocking pool, as every file read is,
// never on the thread the signaling connection shares with other work.
asio::awaitable<Result<std::vector<webrtc::IceServer>>>
relays_for(std::vector<webrtc::IceServer> offered, const SignalingContext& context,
           const DispatchOptions& options) {
  // A merge function given in the options runs on the blocking pool too, in place of reading the
  // relay file.
  co_return co_await async::run_blocking([&]() -> Result<std::vector<webrtc::IceServer>> {
    if (options.merge_relays)
      return options.merge_relays(std::move(offered));
    return merge_relay_ice_servers(std::move(offered), context.runtime.context);
  });
}

// Every phone the message names must be reachable; kinds that name none pass.
bool phones_reachable(const HostSignal& signal, const SignalingContext& context,
                      const DispatchOptions& options) {
  // Returns a Status, success meaning reachable; a check given in the options replaces the lookup
  // in the private adb's transports.
  const auto check_phone = [&](std::optional<std::string_view> serial) {
    if (options.check_phone)
      return options.check_phone(serial);
    return adb::check_device_transport(context.runtime.context.private_adb().transports(), serial);
  };
  return std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        // An offer without a serial is refused here, which is what allows start_offer to
        // dereference the optional without a test.
        if constexpr (std::is_same_v<Kind, signal::Offer>) {
          return kind.adb_serial && check_phone(*kind.adb_serial).has_value();
        } else if constexpr (std::is_same_v<Kind, signal::Control>) {
          return check_phone(kind.adb_serial).has_value();
        } else if constexpr (std::is_same_v<Kind, signal::ShardOffer>) {
          // One unreachable phone refuses the whole shard. An empty list passes this loop;
          // run_shard_session rejects it by its size check.
          for (const auto& device : kind.devices) {
            if (!check_phone(device.adb_serial))
              return false;
          }
          return true;
        } else {
          return true;
        }
      },
      signal.kind);
}

json::Value shard_offer_details(const signal::ShardOffer& offer) {
  json::Value devices = json::Value::array();
  for (const auto& device : offer.devices) {
    devices.push_back(json::Value{{"adbSerialConfigured", !device.adb_serial.empty()},
                                  {"deviceId", device.device_id}});
  }
  return json::Value{{"deviceCount", offer.devices.size()},
                     {"devices", std::move(devices)},
                     {"sessionId", offer.session_id.to_string()}};
}

// Takes the session's entry out, keeping its task; finished entries leave on the way.
async::Task<void> take_session(SessionMap& sessions, const Uuid& id) {
  // Nothing else here removes a session that ended by itself, so each lookup also sweeps the map.
  // If the wanted session has already finished, it is swept too and the result is an empty task.
  std::erase_if(sessions, [](const auto& entry) { return entry.second.is_finished(); });
  auto found = sessions.find(id);
  if (found == sessions.end())
    return {};
  auto previous = std::move(found->second);
  sessions.erase(found);
  return previous;
}

// Replaces a session without cutting the viewer off: the new task is started and stored first, and
// the old one keeps running in the hands of the handover watcher.
asio::awaitable<void> start_offer(signal::Offer offer, std::vector<webrtc::IceServer> ice_servers,
                                  SignalingContext& context, const DispatchOptions& options) {
  auto& runtime = async::Runtime::of(co_await asio::this_coro::executor);
  const bool focus = offer.quality && *offer.quality == "focus";
  auto previous = take_session(context.sessions, offer.session_id);
  // The two ends of one signal: the sender travels with the new session, the receiver goes to the
  // watcher of the old one.
  auto [first_sample, first_sample_seen] = first_sample_signal();
  OfferSession session{offer.session_id,
                       std::move(offer.sdp),
                       std::move(*offer.adb_serial),
                       std::move(ice_servers),
                       focus,
                       context.adb_path,
                       context.scrcpy_server_path,
                       context.runtime,
                       context.writer,
                       std::move(first_sample)};
  // The key is free because take_session removed the old entry; emplace does not overwrite, so
  // with the old entry still there the new task would not be stored.
  context.sessions.emplace(offer.session_id,
                           async::spawn(runtime, options.runners.start_offer(std::move(session))));
  if (previous.valid()) {
    HandoverOptions handover = options.handover;
    // A time source set in the options wins; otherwise the handover runs on the context's time,
    // like the rest of the connection.
    if (!handover.time)
      handover.time = &context.runtime.context.time();
    async::spawn(runtime,
                 watch_peer_handover(std::move(first_sample_seen), std::move(previous), handover))
        .detach();
  }
}

// Unlike a single-phone offer, a replaced shard is aborted as soon as its successor is started and
// stored, without waiting for a first sample.
asio::awaitable<void> start_shard(signal::ShardOffer offer,
                                  std::vector<webrtc::IceServer> ice_servers,
                                  SignalingContext& context, const DispatchOptions& options) {
  auto& runtime = async::Runtime::of(co_await asio::this_coro::executor);
  context.runtime.context.record("SHARD_OFFER_RECEIVED", shard_offer_details(offer));
  auto previous = take_session(context.sessions, offer.session_id);
  ShardSession session{offer.session_id,           std::move(offer.sdp), std::move(offer.devices),
                       std::move(ice_servers),     context.runtime,      context.adb_path,
                       context.scrcpy_server_path, context.writer};
  context.sessions.emplace(offer.session_id,
                           async::spawn(runtime, options.runners.start_shard(std::move(session))));
  // Only now, so that the viewer is never left without a session for its id.
  previous.abort();
}

asio::awaitable<void> start_control(signal::Control control, SignalingContext& context,
                                    const DispatchOptions& options) {
  // Sequences start at 1; an event with 0, the default of RemoteControlJob, or a negative number
  // is dropped before it counts as activity.
  if (control.sequence < 1)
    co_return;
  // Noted before the event is queued, so an event that is later superseded or found stale has
  // still counted as activity for the phone.
  options.observe_activity(context.runtime, control.adb_serial);
  const HostContext& host = context.runtime.context;
  // The time taken here is what the stale limit is measured from. The serial is copied rather than
  // moved because it is needed again below as the key of the lane.
  RemoteControlJob job{control.adb_serial, context.adb_path,         context.scrcpy_server_path,
                       host.time().now(),  std::move(control.event), control.sequence};
  auto& runtime = async::Runtime::of(co_await asio::this_coro::executor);
  context.control_lanes.push(runtime, control.adb_serial,
                             remote_control_work(host, std::move(job), options.control));
}

// Holds the shared options in its own coroutine frame, because dispatch_signal takes them by
// reference and may suspend while it uses them. The context is still only a reference, so the
// caller must keep it alive until the awaitable has finished.
asio::awaitable<std::optional<std::string>>
dispatch_kept(std::string text, SignalingContext& context,
              std::shared_ptr<const DispatchOptions> options) {
  auto dispatching = dispatch_signal(std::move(text), context, *options);
  co_return co_await std::move(dispatching);
}

} // namespace

asio::awaitable<std::optional<std::string>>
dispatch_signal(std::string text, SignalingContext& context, const DispatchOptions& options) {
  const bool ready =
      options.endpoint_ready ? options.endpoint_ready() : context.runtime.context.endpoint_ready();
  if (!ready)
    co_return std::nullopt;
  auto read = read_host_signal(text);
  if (!read)
    co_return std::string(kInvalidSignalPrefix) + read.error().message;
  // Dropped without an answer: the empty result leaves the connection up, whereas a returned text
  // ends it.
  if (!phones_reachable(*read, context, options))
    co_return std::nullopt;

  if (auto* offer = std::get_if<signal::Offer>(&read->kind)) {
    // The merge comes before the session map is touched, so if it fails, a session already running
    // under this id has not been replaced.
    auto relays = co_await relays_for(offer->ice_servers.value_or(std::vector<webrtc::IceServer>{}),
                                      context, options);
    if (!relays)
      co_return relays.error().message;
    auto starting = start_offer(std::move(*offer), std::move(*relays), context, options);
    co_await std::move(starting);
  } else if (auto* shard = std::get_if<signal::ShardOffer>(&read->kind)) {
    auto relays = co_await relays_for(std::move(shard->ice_servers), context, options);
    if (!relays)
      co_return relays.error().message;
    auto starting = start_shard(std::move(*shard), std::move(*relays), context, options);
    co_await std::move(starting);
  } else if (auto* end = std::get_if<signal::End>(&read->kind)) {
    // Taking the entry out first frees the id at once for a later offer.
    take_session(context.sessions, end->session_id).abort();
  } else if (auto* control = std::get_if<signal::Control>(&read->kind)) {
    auto starting = start_control(std::move(*control), context, options);
    co_await std::move(starting);
  }
  co_return std::nullopt;
}

// The options are moved into one shared object, and each frame's coroutine holds its own reference
// to it, so a dispatch under way does not depend on the handler's lifetime.
SignalHandler signal_dispatcher(DispatchOptions options) {
  auto shared = std::make_shared<const DispatchOptions>(std::move(options));
  return [shared](std::string text, SignalingContext& context) {
    return dispatch_kept(std::move(text), context, shared);
  };
}

asio::awaitable<std::optional<std::string>> dispatch_signal(std::string text,
                                                            SignalingContext& context) {
  return dispatch_kept(std::move(text), context, std::make_shared<const DispatchOptions>());
}

} // namespace kavro::host
