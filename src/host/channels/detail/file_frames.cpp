/*
 * Sorts a raw channel frame by its type byte and length into a variant the handler can branch on,
 * copying out only transfer ids and leaving payloads as unparsed views into the caller's buffer.
 */
#include "host/channels/detail/file_frames.hpp"

#include "host/channels/detail/file_channel.hpp"

#include <array>
#include <cstring>

namespace kavro::host {
namespace {

// A chunk carries at least one byte after its id.
constexpr std::size_t kIdFrameLength = 1 + kTransferIdLength;

// Copies without a bounds check, so the frame must hold at least kIdFrameLength bytes; each case
// below tests the length before calling it.
Uuid transfer_id_of(std::span<const std::uint8_t> frame) {
  Uuid::Bytes bytes{};
  std::memcpy(bytes.data(), frame.data() + 1, kTransferIdLength);
  return Uuid(bytes);
}

} // namespace

FileFrame classify_file_frame(std::span<const std::uint8_t> frame) {
  using namespace file_frame;
  if (frame.empty())
    return Dropped{};
  const auto payload = frame.subspan(1);
  switch (static_cast<FileFrameType>(frame[0])) {
  case FileFrameType::FileBegin:
    return Begin{payload};
  case FileFrameType::FileChunk:
    if (frame.size() <= kIdFrameLength)
      return Dropped{};
    return Chunk{transfer_id_of(frame), frame.subspan(kIdFrameLength)};
  case FileFrameType::FileEnd:
    if (frame.size() != kIdFrameLength)
      return Dropped{};
    return End{transfer_id_of(frame)};
  case FileFrameType::ClipboardSubscription:
    return Subscription{payload};
  case FileFrameType::FileCancel:
    if (frame.size() != kIdFrameLength)
      return Dropped{};
    return Cancel{transfer_id_of(frame)};
  case FileFrameType::Capabilities:
    if (frame.size() != 1)
      return Dropped{};
    return CapabilityQuery{};
  // Frames the host itself sends are named here rather than under a default, so that a compiler
  // can warn when a new type is left out.
  case FileFrameType::ClipboardEvent:
  case FileFrameType::FileStatus:
    break;
  }
  return Dropped{};
}

} // namespace kavro::host
