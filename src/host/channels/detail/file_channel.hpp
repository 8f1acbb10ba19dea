#pragma once

// The frames of the shard file channel and the JSON records they carry. A frame is one
// data-channel message: a type byte, then the payload.

#include "core/json/record.hpp"
#include "core/json/uuid_codec.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::host {

enum class FileFrameType : std::uint8_t {
  FileBegin = 1,
  FileChunk = 2,
  FileEnd = 3,
  ClipboardSubscription = 4,
  ClipboardEvent = 5,
  FileStatus = 6,
  FileCancel = 7,
  Capabilities = 8,
};

inline constexpr std::size_t kTransferIdLength = 16;
// The host's fixed answer to a capability query, after its type byte.
inline constexpr std::string_view kFileChannelCapabilities = R"({"media_result":true,"version":1})";

struct ShardFileBegin {
  Uuid transfer_id;
  std::string device_id;
  std::string file_name;
  std::string kind; // "apk", "file" or "media", compared exactly
  std::uint64_t size = 0;
  bool media_name_safety = false;

  static constexpr auto json_record = json::record(
      "struct ShardFileBegin", json::field("transfer_id", &ShardFileBegin::transfer_id),
      json::field("device_id", &ShardFileBegin::device_id),
      json::field("file_name", &ShardFileBegin::file_name),
      json::field("kind", &ShardFileBegin::kind), json::field("size", &ShardFileBegin::size),
      json::optional_field("media_name_safety", &ShardFileBegin::media_name_safety));
};

struct ShardClipboardSubscription {
  std::string device_id;
  bool active = false;

  static constexpr auto json_record =
      json::record("struct ShardClipboardSubscription",
                   json::field("device_id", &ShardClipboardSubscription::device_id),
                   json::field("active", &ShardClipboardSubscription::active));
};

enum class TransferStatus { success, failure, cancelled };

struct ShardFileStatus {
  Uuid transfer_id;
  TransferStatus status = TransferStatus::success;
  // A snake_case code ("invalid_file", "adb_push_failed", ...); left out of the JSON when none.
  std::optional<std::string> reason;
};

// The records from a frame's payload (the bytes after the type byte).
Result<ShardFileBegin> read_shard_file_begin(std::span<const std::uint8_t> payload);
Result<ShardClipboardSubscription>
read_shard_clipboard_subscription(std::span<const std::uint8_t> payload);

// Compact JSON, keys "transfer_id", "status", then "reason" only when there is one.
std::string write_shard_file_status(const ShardFileStatus& status);
// The whole FileStatus frame: the type byte, then that JSON.
std::vector<std::uint8_t> shard_file_status_frame(const ShardFileStatus& status);
// The whole reply to a capability query.
std::vector<std::uint8_t> capabilities_frame();

} // namespace kavro::host
