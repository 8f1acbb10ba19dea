/*
 * Runs the file channel of one shard viewer, taking its frames one at a time and feeding them to
 * the transfer table or to the clipboard relay. What the viewer is owed goes into a bounded lane,
 * which a second task empties in order, so a slow push holds up frame intake only once the lane is
 * full. run() creates that lane before it takes the first frame. When the peer's queue closes it
 * lets go of its sender and waits until the lane is drained.
 */
#include "host/channels/detail/file_requests.hpp"

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "host/channels/clipboard_relay.hpp"
#include "host/channels/detail/file_frames.hpp"
#include "webrtc/shard_channels.hpp"

#include <boost/asio/this_coro.hpp>
#include <variant>

namespace kavro::host {
namespace {

namespace asio = boost::asio;

// Answers waiting for their turn; beyond them the handler waits before it takes more frames.
constexpr std::size_t kAnswerLaneCapacity = 64;

// What the viewer is owed, in the order of its frames: an upload to deliver (and then its
// status), or a frame to send.
using Answer = std::variant<FileTransfers::ReadyUpload, std::vector<std::uint8_t>>;

// Uploads go to the phone one at a time, in this lane beside the handler, which goes on taking
// frames meanwhile (a push or an install may take up to 600 s). Every answer passes the lane, so
// that the viewer's answers keep the order of its frames.
asio::awaitable<void> answer_in_order(async::mpsc::Receiver<Answer> answers,
                                      std::shared_ptr<webrtc::ShardPeer> peer,
                                      FileDeliveryOptions delivery) {
  // The loop ends when recv() gives nothing, which run() relies on when it drops its sender and
  // joins this task.
  while (auto answer = co_await answers.recv()) {
    if (auto* upload = std::get_if<FileTransfers::ReadyUpload>(&*answer)) {
      // The status goes out before the next answer is taken. A viewer that sends FileEnd and then
      // a capability query gets the upload's status first, even if the push takes minutes.
      auto status = co_await deliver_upload(delivery, *upload);
      co_await send_shard_file_status(std::move(status), peer);
    } else {
      auto frame = std::move(std::get<std::vector<std::uint8_t>>(*answer));
      (void)co_await webrtc::send_shard_reliable_message(*peer, std::move(frame));
    }
  }
}

class FileChannel {
public:
  // transfers_ is built through delivery_options(), which reads options_ and adb_path_. Both must
  // therefore be declared before it, since declaration order decides initialization, not this
  // list.
  FileChannel(std::filesystem::path adb_path, std::filesystem::path scrcpy_server_path,
              std::shared_ptr<webrtc::ShardPeer> peer,
              std::shared_ptr<webrtc::ShardPeer> relay_peer, UploadSerials upload_serials,
              ControlSerials control_serials, Uuid session_id, FileChannelOptions options)
      : adb_path_(std::move(adb_path)), scrcpy_server_path_(std::move(scrcpy_server_path)),
        peer_(std::move(peer)), relay_peer_(std::move(relay_peer)),
        control_serials_(std::move(control_serials)), session_id_(session_id),
        options_(std::move(options)), transfers_(std::move(upload_serials), delivery_options()) {}

  asio::awaitable<void> run();

private:
  // An adb path set in the delivery options wins; the channel's own path only fills an empty one.
  FileDeliveryOptions delivery_options() const {
    auto delivery = options_.delivery;
    if (delivery.adb_path.empty())
      delivery.adb_path = adb_path_;
    return delivery;
  }
  asio::awaitable<void> handle(std::vector<std::uint8_t> frame);
  asio::awaitable<void> subscribe(std::span<const std::uint8_t> payload);
  // Into the lane, waiting while it is full.
  asio::awaitable<void> answer(Answer owed) { (void)co_await answers_.send(std::move(owed)); }
  // No status means nothing is owed, and then no place in the lane is used.
  asio::awaitable<void> reply(std::optional<ShardFileStatus> status) {
    if (!status)
      co_return;
    co_await answer(shard_file_status_frame(*status));
  }
  // Does not wait for the phone: the table either owes a status at once or hands over an upload,
  // which the lane delivers when its turn comes.
  asio::awaitable<void> finish(Uuid id) {
    auto ending = transfers_.finish(id);
    if (auto* owed = std::get_if<std::optional<ShardFileStatus>>(&ending)) {
      co_await reply(std::move(*owed));
      co_return;
    }
    // The temporary file belongs to whoever holds the ReadyUpload, so moving it into the lane
    // hands over its deletion as well.
    Answer upload = std::move(std::get<FileTransfers::ReadyUpload>(ending));
    co_await answer(std::move(upload));
  }
  // A session map given in the options takes the place of the process-wide one.
  mirror::PersistentControlSessionMap& sessions() const {
    return options_.sessions ? *options_.sessions : mirror::persistent_control_sessions();
  }

  std::filesystem::path adb_path_;
  std::filesystem::path scrcpy_server_path_;
  std::shared_ptr<webrtc::ShardPeer> peer_;
  std::shared_ptr<webrtc::ShardPeer> relay_peer_;
  ControlSerials control_serials_;
  Uuid session_id_;
  FileChannelOptions options_;
  // At most one relay runs per channel; assigning to this handle stops the one it held.
  async::AbortOnDrop<void> relay_;
  // Declared after the options it copies; when the channel goes, every open upload is deleted.
  FileTransfers transfers_;
  // Connected to a lane only once run() has started, so answer() must not be used earlier.
  async::mpsc::Sender<Answer> answers_;
  // Goes before the table: a delivery under way is abandoned, its upload deleted, no status.
  async::AbortOnDrop<void> answering_;
};

// Replaces the running relay with the one the viewer asks for. An unreadable record changes
// nothing and leaves the current relay running.
asio::awaitable<void> FileChannel::subscribe(std::span<const std::uint8_t> payload) {
  auto subscription = read_shard_clipboard_subscription(payload);
  if (!subscription)
    co_return;
  // Stopped before the checks below, so an inactive subscription or a device without a control
  // serial leaves no relay running.
  relay_ = async::AbortOnDrop<void>();
  if (!subscription->active)
    co_return;
  const auto serial = control_serials_.find(subscription->device_id);
  if (serial == control_serials_.end())
    co_return;
  auto slot = co_await sessions().slot(serial->second);
  std::optional<mirror::ClipboardReceiver> texts;
  std::optional<mirror::ReaderStatusReceiver> status;
  {
    // The check, the start and the subscribing share one hold of the lock, so two subscribers to
    // the same phone cannot both find the slot empty and start a session each.
    auto held = co_await slot->lock.lock();
    if (!slot->session) {
      shell::record_host_event(options_.events, "CONTROL_SESSION_CREATE",
                               {{"deviceId", subscription->device_id},
                                {"phase", "start"},
                                {"reason", "clipboard-subscribe"},
                                {"serial", serial->second}});
      // The frame loop waits for this start, so the next frame is handled only after the relay is
      // running or given up.
      auto started = co_await mirror::start_persistent_control_session(
          sessions().home(), adb_path_, scrcpy_server_path_, serial->second,
          options_.session_limits);
      if (!started)
        co_return;
      // Kept in the slot, so that a later subscription to this phone reuses it instead of starting
      // another.
      slot->session.emplace(std::move(*started));
    }
    texts.emplace(slot->session->subscribe_clipboard_events());
    status.emplace(slot->session->reader_status());
  }
  // The relay needs only the two receivers. The lock lives inside the slot, so it has to be
  // released by the block above before the slot is let go.
  slot.reset();
  shell::record_host_event(
      options_.events, "SCRCPY_READER_START",
      {{"deviceId", subscription->device_id}, {"route", "shared"}, {"serial", serial->second}});
  auto& runtime = async::Runtime::of(co_await asio::this_coro::executor);
  relay_ =
      async::spawn(runtime, relay_shared_clipboard({subscription->device_id, serial->second,
                                                    std::move(*texts), std::move(*status),
                                                    session_id_, relay_peer_, options_.events}));
}

// The classified spans point into `frame`, which this coroutine owns by value so that they stay
// valid across its awaits. Dropped frames match no branch, and a FileBegin whose record cannot be
// read gets no answer.
asio::awaitable<void> FileChannel::handle(std::vector<std::uint8_t> frame) {
  auto classified = classify_file_frame(frame);
  if (auto* begin = std::get_if<file_frame::Begin>(&classified)) {
    auto record = read_shard_file_begin(begin->payload);
    if (record)
      co_await reply(co_await transfers_.begin(std::move(*record)));
  } else if (auto* chunk = std::get_if<file_frame::Chunk>(&classified)) {
    // The table takes its own vector, while the classified chunk is only a view into the frame.
    std::vector<std::uint8_t> data(chunk->data.begin(), chunk->data.end());
    co_await reply(co_await transfers_.chunk(chunk->transfer_id, std::move(data)));
  } else if (auto* end = std::get_if<file_frame::End>(&classified)) {
    co_await finish(end->transfer_id);
  } else if (auto* cancel = std::get_if<file_frame::Cancel>(&classified)) {
    co_await reply(transfers_.cancel(cancel->transfer_id));
  } else if (auto* subscription = std::get_if<file_frame::Subscription>(&classified)) {
    co_await subscribe(subscription->payload);
  } else if (std::holds_alternative<file_frame::CapabilityQuery>(classified)) {
    co_await answer(capabilities_frame());
  }
}

asio::awaitable<void> FileChannel::run() {
  auto [answers, owed] = async::mpsc::channel<Answer>(kAnswerLaneCapacity);
  answers_ = std::move(answers);
  auto& runtime = async::Runtime::of(co_await asio::this_coro::executor);
  // Copied from the table rather than from options_, because the table has filled in the defaults.
  FileDeliveryOptions delivery = transfers_.options();
  answering_ = async::spawn(runtime, answer_in_order(std::move(owed), peer_, std::move(delivery)));
  for (;;) {
    // Runs before each wait, so the wait below is measured from the transfers still open.
    const auto next_expiry = transfers_.expire_idle(async::Clock::now());
    std::optional<std::vector<std::uint8_t>> frame;
    if (next_expiry) {
      // With the default limit of 120 s and an oldest transfer last active 50 s ago, this waits
      // about 70 s for a frame before the loop comes round to expire it.
      auto received = co_await async::timeout(next_expiry->time_since_epoch() -
                                                  async::Clock::now().time_since_epoch(),
                                              webrtc::recv_shard_file_message(*peer_));
      if (!received)
        continue; // an idle transfer expires at the top of the loop
      frame = std::move(*received);
    } else {
      // With no open transfer nothing can expire, so the wait needs no limit.
      frame = co_await webrtc::recv_shard_file_message(*peer_);
    }
    // No frame here means the peer's queue has closed, as a timeout has already gone back to the
    // top.
    if (!frame)
      break;
    co_await handle(std::move(*frame));
  }
  // The frames taken are answered, their uploads delivered.
  answers_ = {};
  (void)co_await answering_.join();
}

} // namespace

// Holding the peer by value keeps it alive until the send has finished.
asio::awaitable<void> send_shard_file_status(ShardFileStatus status,
                                             std::shared_ptr<webrtc::ShardPeer> peer) {
  (void)co_await webrtc::send_shard_reliable_message(*peer, shard_file_status_frame(status));
}

asio::awaitable<void> handle_shard_data_requests(std::filesystem::path adb_path,
                                                 std::filesystem::path scrcpy_server_path,
                                                 std::shared_ptr<webrtc::ShardPeer> peer,
                                                 std::shared_ptr<webrtc::ShardPeer> relay_peer,
                                                 UploadSerials upload_serials,
                                                 ControlSerials control_serials, Uuid session_id,
                                                 FileChannelOptions options) {
  // However the task ends (the queue closed, or aborted at any await), the channel's destructor
  // deletes the open uploads and stops the relay.
  FileChannel channel(std::move(adb_path), std::move(scrcpy_server_path), std::move(peer),
                      std::move(relay_peer), std::move(upload_serials), std::move(control_serials),
                      session_id, std::move(options));
  // Returns normally only after the lane has been drained, so uploads already ended are still
  // delivered after the viewer's queue closes.
  co_await channel.run();
}

} // namespace kavro::host
