#include "host/channels/file_requests.hpp"

#include "core/async/notify.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/async/watch.hpp"
#include "host/channels/clipboard_relay.hpp"
#include "host/channels/detail/file_frames.hpp"
#include "webrtc/shard_channels.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <exception>
#include <mutex>
#include <variant>

namespace kavro::host {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kReplyFailed = "SHARD_FILE_REPLY_FAILED";
constexpr std::string_view kChannelClosed = "SHARD_FILE_CHANNEL_CLOSED";
constexpr std::string_view kRepliesAtLimit = "replies waiting behind deliveries are at their limit";

// Replies of one channel that arrive in a row, all alike: one entry of the answers, however many.
struct CapabilityReplies {
  std::size_t count = 0;
};

// What the viewer is owed, in the order of its frames: an upload to deliver (and then its
// status), a status, or capability replies.
using Owed = std::variant<FileTransfers::ReadyUpload, ShardFileStatus, CapabilityReplies>;

// The answers a channel owes, shared by its handler, which adds to them and never waits for
// them, and the task that carries them out in order beside it. Uploads wait for their delivery
// without a count of their own here (the transfer table bounds them); replies wait behind them,
// a run of capability replies as one, and at most kMaxWaitingReplies of them: past that a reply
// is refused, which the handler logs, rather than the handler waiting to take the next frame.
class OwedAnswers {
public:
  void owe_delivery(FileTransfers::ReadyUpload upload) {
    {
      const std::lock_guard lock(mutex_);
      owed_.emplace_back(std::move(upload));
    }
    changed_.notify_one();
  }
  bool owe_status(ShardFileStatus status) {
    {
      const std::lock_guard lock(mutex_);
      if (replies_ >= kMaxWaitingReplies)
        return false;
      ++replies_;
      owed_.emplace_back(std::move(status));
    }
    changed_.notify_one();
    return true;
  }
  bool owe_capabilities() {
    {
      const std::lock_guard lock(mutex_);
      auto* run = owed_.empty() ? nullptr : std::get_if<CapabilityReplies>(&owed_.back());
      if (run) {
        ++run->count;
      } else {
        if (replies_ >= kMaxWaitingReplies)
          return false;
        ++replies_;
        owed_.emplace_back(CapabilityReplies{1});
      }
    }
    changed_.notify_one();
    return true;
  }
  // Nothing more is owed; next() ends once the rest is taken.
  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_one();
  }
  // The oldest answer owed, waiting while there is none; nothing once closed and taken.
  asio::awaitable<std::optional<Owed>> next() {
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (!owed_.empty()) {
          std::optional<Owed> first(std::move(owed_.front()));
          owed_.pop_front();
          if (!std::holds_alternative<FileTransfers::ReadyUpload>(*first))
            --replies_;
          co_return first;
        }
        if (closed_)
          co_return std::nullopt;
      }
      co_await changed_.notified();
    }
  }

private:
  std::mutex mutex_;
  std::deque<Owed> owed_;
  std::size_t replies_ = 0;
  bool closed_ = false;
  async::Notify changed_;
};

// Where a channel's replies go, and where a reply that could not be sent is told.
struct ReplyRoute {
  std::shared_ptr<webrtc::ShardPeer> peer;
  HostContext context;
  Uuid session_id;

  void lost(std::string_view reply, std::string_view reason,
            const std::optional<Uuid>& transfer) const {
    json::Value details{
        {"reason", reason}, {"reply", reply}, {"sessionId", session_id.to_string()}};
    if (transfer)
      details["transferId"] = transfer->to_string();
    context.record(kReplyFailed, details);
  }
  asio::awaitable<void> status(ShardFileStatus status) const {
    const Uuid id = status.transfer_id;
    if (auto sent = co_await send_shard_file_status(std::move(status), peer); !sent)
      lost("FileStatus", sent.error().display(), id);
  }
  asio::awaitable<void> capabilities() const {
    if (auto sent = co_await webrtc::send_shard_reliable_message(*peer, capabilities_frame());
        !sent)
      lost("Capabilities", sent.error().display(), std::nullopt);
  }
};

// Uploads go to the phone one at a time, beside the handler, which goes on taking frames
// meanwhile (a push or an install may take up to 600 s). Every answer passes here, so that the
// viewer's answers keep the order of its frames.
asio::awaitable<void> answer_in_order(std::shared_ptr<OwedAnswers> answers, ReplyRoute route,
                                      FileDeliveryOptions delivery) {
  while (auto answer = co_await answers->next()) {
    if (auto* upload = std::get_if<FileTransfers::ReadyUpload>(&*answer)) {
      co_await route.status(co_await deliver_upload(route.context, delivery, *upload));
    } else if (auto* status = std::get_if<ShardFileStatus>(&*answer)) {
      co_await route.status(std::move(*status));
    } else {
      for (std::size_t i = 0; i < std::get<CapabilityReplies>(*answer).count; ++i)
        co_await route.capabilities();
    }
  }
}

using LatestSubscription = std::optional<ShardClipboardSubscription>;

// What serving a channel's clipboard subscriptions takes.
struct SubscriptionService {
  std::filesystem::path adb_path;
  std::filesystem::path scrcpy_server_path;
  std::shared_ptr<webrtc::ShardPeer> relay_peer;
  ControlSerials control_serials;
  Uuid session_id;
  HostContext context;
  mirror::ControlSessionLimits session_limits;
};

// Stops the running relay, then starts the one the subscription asks for, if any; starting the
// phone's control session may take as long as that start does.
asio::awaitable<void> serve_subscription(const SubscriptionService& service,
                                         const ShardClipboardSubscription& subscription,
                                         async::AbortOnDrop<void>& relay) {
  relay = async::AbortOnDrop<void>();
  if (!subscription.active)
    co_return;
  const auto serial = service.control_serials.find(subscription.device_id);
  if (serial == service.control_serials.end())
    co_return;
  auto& sessions = service.context.control_sessions();
  auto slot = co_await sessions.slot(serial->second);
  std::optional<mirror::ClipboardReceiver> texts;
  std::optional<mirror::ReaderStatusReceiver> status;
  {
    auto held = co_await slot->lock.lock();
    if (!slot->session) {
      service.context.record("CONTROL_SESSION_CREATE", {{"deviceId", subscription.device_id},
                                                        {"phase", "start"},
                                                        {"reason", "clipboard-subscribe"},
                                                        {"serial", serial->second}});
      auto started = co_await mirror::start_persistent_control_session(
          sessions.home(), service.context.push_locks(), service.context.adb_tool(service.adb_path),
          service.scrcpy_server_path, serial->second, service.session_limits);
      if (!started)
        co_return;
      slot->session.emplace(std::move(*started));
    }
    texts.emplace(slot->session->subscribe_clipboard_events());
    status.emplace(slot->session->reader_status());
  }
  slot.reset();
  service.context.record(
      "SCRCPY_READER_START",
      {{"deviceId", subscription.device_id}, {"route", "shared"}, {"serial", serial->second}});
  auto& runtime = async::Runtime::of(co_await asio::this_coro::executor);
  relay = async::spawn(
      runtime, relay_shared_clipboard(service.context, {subscription.device_id, serial->second,
                                                        std::move(*texts), std::move(*status),
                                                        service.session_id, service.relay_peer}));
}

// The channel's subscriptions, served one after another beside the handler, which never waits
// for a phone's session to start. A subscription that comes while another is being served
// replaces any still waiting: each stops the running relay, so the latest alone decides which
// relay runs. The running relay goes with this task.
asio::awaitable<void> serve_subscriptions(SubscriptionService service,
                                          async::watch::Receiver<LatestSubscription> latest) {
  async::AbortOnDrop<void> relay;
  while (co_await latest.changed()) {
    const auto subscription = latest.borrow_and_update();
    if (*subscription)
      co_await serve_subscription(service, **subscription, relay);
  }
}

class FileChannel {
public:
  FileChannel(const HostContext& context, std::filesystem::path adb_path,
              std::filesystem::path scrcpy_server_path, std::shared_ptr<webrtc::ShardPeer> peer,
              std::shared_ptr<webrtc::ShardPeer> relay_peer, UploadSerials upload_serials,
              ControlSerials control_serials, Uuid session_id, FileChannelOptions options)
      : peer_(std::move(peer)), options_(std::move(options)),
        transfers_(context, std::move(upload_serials), delivery_options(adb_path)),
        route_{peer_, context, session_id}, subscription_service_{std::move(adb_path),
                                                                  std::move(scrcpy_server_path),
                                                                  std::move(relay_peer),
                                                                  std::move(control_serials),
                                                                  session_id,
                                                                  context,
                                                                  options_.session_limits} {}

  asio::awaitable<void> run();

private:
  FileDeliveryOptions delivery_options(const std::filesystem::path& adb_path) const {
    auto delivery = options_.delivery;
    if (delivery.adb_path.empty())
      delivery.adb_path = adb_path;
    return delivery;
  }
  asio::awaitable<void> handle(std::vector<std::uint8_t> frame);
  void reply(std::optional<ShardFileStatus> status) {
    if (!status)
      return;
    const Uuid id = status->transfer_id;
    if (!answers_->owe_status(std::move(*status)))
      route_.lost("FileStatus", kRepliesAtLimit, id);
  }
  void finish(Uuid id) {
    auto ending = transfers_.finish(id);
    if (auto* owed = std::get_if<std::optional<ShardFileStatus>>(&ending))
      reply(std::move(*owed));
    else
      answers_->owe_delivery(std::move(std::get<FileTransfers::ReadyUpload>(ending)));
  }

  std::shared_ptr<webrtc::ShardPeer> peer_;
  FileChannelOptions options_;
  // Declared after the options it copies; when the channel goes, every open upload is deleted.
  FileTransfers transfers_;
  ReplyRoute route_;
  SubscriptionService subscription_service_;
  std::shared_ptr<OwedAnswers> answers_ = std::make_shared<OwedAnswers>();
  async::watch::Sender<LatestSubscription> subscriptions_;
  // Go before the table: a delivery under way is abandoned, its upload deleted, no status; the
  // relay stops.
  async::AbortOnDrop<void> answering_;
  async::AbortOnDrop<void> subscribing_;
};

asio::awaitable<void> FileChannel::handle(std::vector<std::uint8_t> frame) {
  auto classified = classify_file_frame(frame);
  if (auto* begin = std::get_if<file_frame::Begin>(&classified)) {
    auto record = read_shard_file_begin(begin->payload);
    if (record)
      reply(co_await transfers_.begin(std::move(*record)));
  } else if (auto* chunk = std::get_if<file_frame::Chunk>(&classified)) {
    std::vector<std::uint8_t> data(chunk->data.begin(), chunk->data.end());
    reply(co_await transfers_.chunk(chunk->transfer_id, std::move(data)));
  } else if (auto* end = std::get_if<file_frame::End>(&classified)) {
    finish(end->transfer_id);
  } else if (auto* cancel = std::get_if<file_frame::Cancel>(&classified)) {
    reply(transfers_.cancel(cancel->transfer_id));
  } else if (auto* subscription = std::get_if<file_frame::Subscription>(&classified)) {
    if (auto record = read_shard_clipboard_subscription(subscription->payload))
      subscriptions_.send(std::move(*record));
  } else if (std::holds_alternative<file_frame::CapabilityQuery>(classified)) {
    if (!answers_->owe_capabilities())
      route_.lost("Capabilities", kRepliesAtLimit, std::nullopt);
  }
}

asio::awaitable<void> FileChannel::run() {
  auto& runtime = async::Runtime::of(co_await asio::this_coro::executor);
  answering_ = async::spawn(runtime, answer_in_order(answers_, route_, transfers_.options()));
  auto [subscriptions, latest] = async::watch::channel<LatestSubscription>(std::nullopt);
  subscriptions_ = std::move(subscriptions);
  subscribing_ =
      async::spawn(runtime, serve_subscriptions(subscription_service_, std::move(latest)));
  const async::TimeSource& time = transfers_.context().time();
  for (;;) {
    const auto next_expiry = transfers_.expire_idle(time.now());
    std::optional<std::vector<std::uint8_t>> frame;
    if (next_expiry) {
      auto received = co_await async::timeout(*next_expiry - time.now(),
                                              webrtc::recv_shard_file_message(*peer_));
      if (!received)
        continue; // an idle transfer expires at the top of the loop
      frame = std::move(*received);
    } else {
      frame = co_await webrtc::recv_shard_file_message(*peer_);
    }
    if (!frame)
      break;
    co_await handle(std::move(*frame));
  }
  // The frames taken are answered, their uploads delivered.
  answers_->close();
  (void)co_await answering_.join();
}

// What ended a handler that threw, as the task runtime words a crash; none for an abort, which
// passes on.
std::optional<std::string> crash_text(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted)
      return std::nullopt;
    return std::string(async::kTaskFailed) + error.what();
  } catch (const std::exception& error) {
    return std::string(async::kTaskFailed) + error.what();
  } catch (...) {
    return std::string(async::kTaskFailed) + "unknown exception";
  }
}

} // namespace

asio::awaitable<webrtc::TransportStatus>
send_shard_file_status(ShardFileStatus status, std::shared_ptr<webrtc::ShardPeer> peer) {
  co_return co_await webrtc::send_shard_reliable_message(*peer, shard_file_status_frame(status));
}

asio::awaitable<void> handle_shard_data_requests(
    HostContext context, std::filesystem::path adb_path, std::filesystem::path scrcpy_server_path,
    std::shared_ptr<webrtc::ShardPeer> peer, std::shared_ptr<webrtc::ShardPeer> relay_peer,
    UploadSerials upload_serials, ControlSerials control_serials, Uuid session_id,
    FileChannelOptions options) {
  std::exception_ptr thrown;
  {
    // However the handler ends (the queue closed, aborted at any await, or a fault), the
    // channel's destructor deletes the open uploads and stops the relay.
    FileChannel channel(context, std::move(adb_path), std::move(scrcpy_server_path), peer,
                        std::move(relay_peer), std::move(upload_serials),
                        std::move(control_serials), session_id, std::move(options));
    try {
      co_await channel.run();
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  if (!thrown)
    co_return;
  const auto crash = crash_text(thrown);
  if (!crash)
    std::rethrow_exception(thrown);
  // Nobody reads the channel any more: the viewer is told by its closing, what it sends is
  // dropped instead of waiting for a reader, and its control channel goes on.
  context.record(kChannelClosed, {{"reason", *crash}, {"sessionId", session_id.to_string()}});
  co_await webrtc::close_shard_file_side(*peer);
}

} // namespace kavro::host
