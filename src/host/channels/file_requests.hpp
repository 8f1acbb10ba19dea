#pragma once

// A shard viewer's file channel: its frames handled one after another in arrival order, the
// uploads handed to the transfer table, clipboard subscriptions served by at most one relay, and
// the capability query answered with the host's fixed reply. The handler itself waits on nothing
// but its own disk writes: finished uploads go to the phone one at a time beside it, the answers
// follow in the order of the frames they answer without the handler waiting for them, and a
// subscription starts its phone's control session beside it too. A reply that cannot be sent is
// logged ("SHARD_FILE_REPLY_FAILED").

#include "core/uuid.hpp"
#include "host/capture/host_context.hpp"
#include "host/channels/detail/file_channel.hpp"
#include "host/channels/detail/file_delivery.hpp"
#include "mirror/control_execution.hpp"
#include "mirror/control_session.hpp"
#include "webrtc/shard_peer.hpp"
#include "webrtc/transport_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

namespace kavro::host {

// Device id to adb serial of the devices a viewer may control.
using ControlSerials = std::unordered_map<std::string, std::string>;

struct FileChannelOptions {
  mirror::ControlSessionLimits session_limits;
  FileDeliveryOptions delivery;
};

// Replies waiting behind deliveries at most (a run of capability replies counts as one); past it a
// reply is logged and dropped rather than the handler waiting.
inline constexpr std::size_t kMaxWaitingReplies = 4096;

// One FileStatus frame on the reliable channel.
boost::asio::awaitable<webrtc::TransportStatus>
send_shard_file_status(ShardFileStatus status, std::shared_ptr<webrtc::ShardPeer> peer);

// Runs until the file queue closes or its session aborts it; then the relay stops and every open
// transfer is deleted without a status. Once the queue closes, the uploads already ended are
// still delivered and answered first; an abort abandons them too. A handler that fails instead
// logs "SHARD_FILE_CHANNEL_CLOSED" with the task runtime's text of its fault and closes the file
// side of the peer (close_shard_file_side): the viewer's other channel goes on. Events go to the
// context's log; clipboard subscriptions start sessions in its control-session registry.
boost::asio::awaitable<void> handle_shard_data_requests(
    HostContext context, std::filesystem::path adb_path, std::filesystem::path scrcpy_server_path,
    std::shared_ptr<webrtc::ShardPeer> peer, std::shared_ptr<webrtc::ShardPeer> relay_peer,
    UploadSerials upload_serials, ControlSerials control_serials, Uuid session_id,
    FileChannelOptions options);

} // namespace kavro::host
