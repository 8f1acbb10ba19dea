#pragma once

// One frame of the shard file channel told apart by its type byte and length rule, before any
// record is read: what the handler does with it, or that it is dropped.

#include "core/uuid.hpp"

#include <cstdint>
#include <span>
#include <variant>

namespace kavro::host {

namespace file_frame {
struct Dropped {};
// The payload of a FileBegin or ClipboardSubscription, still to be read as its record.
struct Begin {
  std::span<const std::uint8_t> payload;
};
struct Chunk {
  Uuid transfer_id;
  std::span<const std::uint8_t> data;
};
struct End {
  Uuid transfer_id;
};
struct Subscription {
  std::span<const std::uint8_t> payload;
};
struct Cancel {
  Uuid transfer_id;
};
struct CapabilityQuery {};
} // namespace file_frame

using FileFrame =
    std::variant<file_frame::Dropped, file_frame::Begin, file_frame::Chunk, file_frame::End,
                 file_frame::Subscription, file_frame::Cancel, file_frame::CapabilityQuery>;

// Empty frames, frames the host only sends, unknown types and frames that break their type's
// length rule are Dropped. The spans point into `frame`.
FileFrame classify_file_frame(std::span<const std::uint8_t> frame);

} // namespace kavro::host
