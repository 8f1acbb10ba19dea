/*
 * Turns file-channel payloads into records and host replies into whole frames ready to send.
 * Incoming payloads must already be stripped of their type byte, while outgoing ones get theirs
 * from one shared helper.
 */
#include "host/channels/detail/file_channel.hpp"

#include "core/json/writer.hpp"
#include "core/text/byte_text.hpp"

namespace kavro::host {
namespace {

std::string_view status_text(TransferStatus status) {
  switch (status) {
  case TransferStatus::success:
    return "success";
  case TransferStatus::failure:
    return "failure";
  case TransferStatus::cancelled:
    return "cancelled";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new status is left out.
  return "failure";
}

// The extra byte reserved is the type, so an empty payload still yields a one-byte frame.
std::vector<std::uint8_t> frame(FileFrameType type, std::string_view payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 1);
  out.push_back(static_cast<std::uint8_t>(type));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

} // namespace

Result<ShardFileBegin> read_shard_file_begin(std::span<const std::uint8_t> payload) {
  return json::read_record<ShardFileBegin>(text::as_text(payload));
}

Result<ShardClipboardSubscription>
read_shard_clipboard_subscription(std::span<const std::uint8_t> payload) {
  return json::read_record<ShardClipboardSubscription>(text::as_text(payload));
}

std::string write_shard_file_status(const ShardFileStatus& status) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("transfer_id");
  writer.string(status.transfer_id.to_string());
  writer.key("status");
  writer.string(status_text(status.status));
  // Without a reason the key is left out altogether rather than written as null.
  if (status.reason) {
    writer.key("reason");
    writer.string(*status.reason);
  }
  writer.end_object();
  return out;
}

std::vector<std::uint8_t> shard_file_status_frame(const ShardFileStatus& status) {
  return frame(FileFrameType::FileStatus, write_shard_file_status(status));
}

std::vector<std::uint8_t> capabilities_frame() {
  return frame(FileFrameType::Capabilities, kFileChannelCapabilities);
}

} // namespace kavro::host
