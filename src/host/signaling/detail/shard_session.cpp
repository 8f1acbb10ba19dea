/*
 * Runs one viewer's shard from the offer to its end. The phones are checked, the offer is
 * accepted, the answer is queued for the cloud, and the peer must then connect within a limit.
 * After that, statistics, control, file requests and one video forwarder per phone run as tasks
 * that share the peer. The session waits for the first forwarder's result, aborts the tasks,
 * closes the peer and returns that result. The stream function wraps this and turns the result
 * into a log record and an end message.
 */
#include "host/signaling/detail/shard_session.hpp"

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "host/capture/encoder_adaptation.hpp"
#include "host/capture/shard_fan_out.hpp"
#include "host/signaling/session_rules.hpp"
#include "host/signaling/signaling_connection.hpp"
#include "webrtc/connection.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <unordered_set>

namespace kavro::host {
namespace {

namespace asio = boost::asio;

json::Value device_ids_of(const std::vector<ShardDevice>& devices) {
  json::Value ids = json::Value::array();
  for (const auto& device : devices)
    ids.push_back(device.device_id);
  return ids;
}

// Both sets must accept every entry, since an insert reports a value already present. Phones (a,
// S1) and (b, S1) fail on the second serial, although their device ids differ. An empty id or
// serial fails as well.
bool unique_mapping(const std::vector<ShardDevice>& devices) {
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> serials;
  for (const auto& device : devices) {
    if (device.device_id.empty() || device.adb_serial.empty() ||
        !ids.insert(device.device_id).second || !serials.insert(device.adb_serial).second)
      return false;
  }
  return true;
}

// The shard's tasks, aborted in the order of the session's end however the session ends.
struct RunningShard {
  std::vector<async::AbortOnDrop<Status>> forwarders;
  async::AbortOnDrop<void> control;
  async::AbortOnDrop<void> files;
  async::AbortOnDrop<void> stats;
  ~RunningShard() {
    // Spelled out because implicit destruction would go in reverse order of declaration, with the
    // statistics first and the forwarders last.
    forwarders.clear();
    control = {};
    files = {};
    stats = {};
  }
};

// Runs one forwarder and tells the session how it ended; a crash ends it with its text.
asio::awaitable<Status> report_forwarder_end(asio::awaitable<Status> forwarding,
                                             async::mpsc::Sender<Status> ends) {
  Status outcome;
  try {
    outcome = co_await std::move(forwarding);
  } catch (const boost::system::system_error& error) {
    // A cancellation passes through without a message in the channel, so aborting a forwarder is
    // not taken for a forwarder's own end.
    if (error.code() == asio::error::operation_aborted)
      throw;
    outcome = fail(std::string(async::kTaskFailed) + error.what());
  } catch (const std::exception& error) {
    outcome = fail(std::string(async::kTaskFailed) + error.what());
  }
  (void)ends.try_send(outcome);
  co_return outcome;
}

} // namespace

asio::awaitable<Status> run_shard_session(ShardSession session, ShardSessionOptions options) {
  // This refers into the coroutine's own parameter, which lives in its frame, so it stays valid
  // across every suspension below.
  const HostContext& context = session.runtime.context;
  const auto log = [&](std::string_view name, const json::Value& details) {
    context.record(name, details);
  };
  const std::string session_id = session.session_id.to_string();
  const auto& devices = session.devices;
  log("SHARD_SESSION_START", {{"deviceCount", devices.size()},
                              {"deviceIds", device_ids_of(devices)},
                              {"sessionId", session_id}});
  for (const auto& device : devices) {
    log("SHARD_DEVICE_MAPPING", {{"adbSerialConfigured", !device.adb_serial.empty()},
                                 {"deviceId", device.device_id},
                                 {"sessionId", session_id}});
  }
  // The checks come after the log records above, so a refused offer still leaves its phones in the
  // log. From here on there is at least one device.
  if (devices.empty() || devices.size() > webrtc::kMaxShardDevices)
    co_return fail(kInvalidShardSize);
  if (!unique_mapping(devices))
    co_return fail(kInvalidShardDeviceMapping);

  // Built in the order of the offer; the same ids later select the phone in the control, file and
  // forwarding code.
  std::vector<std::string> device_ids;
  for (const auto& device : devices)
    device_ids.push_back(device.device_id);
  log("SHARD_ACCEPT_OFFER_START", {{"deviceCount", devices.size()},
                                   {"deviceIds", device_ids_of(devices)},
                                   {"sessionId", session_id}});
  auto accepted = co_await webrtc::accept_shard_offer(session.sdp, device_ids, session.ice_servers,
                                                      options.gathering_limit);
  if (!accepted) {
    const std::string error = accepted.error().display();
    log("SHARD_ACCEPT_OFFER_FAILED", {{"error", error}, {"sessionId", session_id}});
    co_return fail(error);
  }
  log("SHARD_ANSWER_CREATED", {{"deviceCount", devices.size()}, {"sessionId", session_id}});
  std::shared_ptr<webrtc::ShardPeer> peer = std::move(accepted->peer);

  std::string answer = write_outbound_signal(
      outbound::ShardAnswer{{session.session_id, std::move(accepted->answer_sdp)}});
  // The answer has to be on its way before the wait for the connection, because the viewer cannot
  // complete the connection without it.
  if (!co_await session.writer.send(std::move(answer))) {
    log("SHARD_SESSION_FAILED", {{"reason", kWriterUnavailable}, {"sessionId", session_id}});
    co_return fail(kWriterUnavailable);
  }
  log("SHARD_ANSWER_QUEUED", {{"sessionId", session_id}});

  if (auto connected = co_await webrtc::wait_for_shard_connected(*peer, options.connect_limit);
      !connected)
    co_return fail(connected.error().display());

  auto& runtime = async::Runtime::of(co_await asio::this_coro::executor);
  // An optional, so that the tasks can be ended by hand before the peer is closed; if the
  // coroutine is destroyed or throws earlier, the destructor aborts them instead.
  std::optional<RunningShard> tasks(std::in_place);
  RunningShard& running = *tasks;
  running.stats = async::spawn(runtime, sample_rtc_stats(context, peer, session.session_id));

  ControllableDevices controllable;
  ControlSerials control_serials;
  UploadSerials upload_serials;
  RefreshSenders refresh_senders;
  std::unordered_map<std::string, RefreshReceiver> refresh_receivers;
  for (const auto& device : devices) {
    // A controllable phone is entered twice: one map moves into the control channel, the other
    // into the file requests.
    if (device.can_control) {
      controllable.emplace(device.device_id, ControlTarget{device.adb_serial});
      control_serials.emplace(device.device_id, device.adb_serial);
    }
    // Each phone gets this pair, controllable or not. The control channel takes the sending ends,
    // and the receiving end waits here for the forwarder of the same device id.
    auto [sender, receiver] = refresh_channel();
    refresh_senders.emplace(device.device_id, std::move(sender));
    refresh_receivers.emplace(device.device_id, std::move(receiver));
  }
  // The viewers' taps on a thread of their own: on the shared runtime they would wait behind
  // bulk work (downloads, renders) that has nothing to do with this session.
  running.control = async::spawn(
      async::interactive_runtime(),
      consume_shard_control(context, session.adb_path, session.scrcpy_server_path, peer,
                            std::move(refresh_senders), std::move(controllable), options.control));
  for (const auto& device : devices) {
    if (device.can_upload)
      upload_serials.emplace(device.device_id, device.adb_serial);
  }
  running.files = async::spawn(
      runtime,
      handle_shard_data_requests(context, session.adb_path, session.scrcpy_server_path, peer, peer,
                                 std::move(upload_serials), std::move(control_serials),
                                 session.session_id, options.files));
  // One slot per forwarder: each reports at most once, so try_send does not find the channel full
  // even if all of them end before the first result is read.
  auto [ends, first_end] = async::mpsc::channel<Status>(devices.size());
  for (const auto& device : devices) {
    // The lookup finds its entry because the loop above added one for each device, and the ids
    // were checked to be unique.
    auto receiver = std::move(refresh_receivers.at(device.device_id));
    // On the thread of the phone's capture, which then writes to the track itself.
    running.forwarders.emplace_back(spawn_at_capture_home(
        session.runtime, device.adb_serial,
        report_forwarder_end(forward_shard_video(session.runtime, device.device_id,
                                                 device.adb_serial, peer, std::move(receiver)),
                             ends)));
  }
  // Gives up the session's own sender, leaving only the forwarders' copies. Were it kept, the
  // receive below could wait forever once those copies are gone without a message.
  ends = {};

  auto first = co_await first_end.recv();
  // Runs the destructor of RunningShard now, while the peer has not yet been closed.
  tasks.reset();
  auto closed = co_await webrtc::close_shard_peer(*peer);
  // A failure to close takes precedence over the forwarder's own result.
  if (!closed)
    co_return fail(closed.error().display());
  if (!first)
    co_return Status{}; // no forwarder at all
  co_return *first;
}

asio::awaitable<void> run_shard_stream(ShardSession session, ShardSessionOptions options) {
  // Copied out first, since the session is moved into the call below while its id, writer and
  // context are still needed afterwards.
  const Uuid session_id = session.session_id;
  SignalingWriter writer = session.writer;
  const HostContext context = session.runtime.context;
  // Only returned results are reported; a cancellation thrown out of this wait skips both the log
  // record and the end message.
  auto outcome = co_await run_shard_session(std::move(session), std::move(options));
  std::string reason;
  if (outcome) {
    reason = std::string(kShardStreamEnded);
    context.record("SHARD_SESSION_ENDED",
                   {{"reason", reason}, {"sessionId", session_id.to_string()}});
  } else {
    reason = end_reason(outcome.error().message);
    context.record("SHARD_SESSION_FAILED",
                   {{"reason", reason}, {"sessionId", session_id.to_string()}});
  }
  // A closed queue means nobody is left to tell.
  (void)co_await writer.send(write_outbound_signal(outbound::End{session_id, std::move(reason)}));
}

} // namespace kavro::host
