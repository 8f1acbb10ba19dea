#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavro::webrtc {

// The most an H.264 reassembly buffer holds between calls.
inline constexpr std::size_t kAnnexbBufferLimit = 4194304;

// Appends `chunk` to `buffer` (one per byte stream, empty at the start) and returns the NAL units
// completed by it, in stream order and without their start codes. A unit is complete when the
// next start code (00 00 01, or 00 00 00 01) has arrived; between calls the buffer begins with
// the start code of the unit still open. Bytes before the first start code are dropped, as is a
// buffer that grows past kAnnexbBufferLimit: the splitter then resynchronises at the next start
// code.
std::vector<std::vector<std::uint8_t>> split_annexb_nal_units(std::vector<std::uint8_t>& buffer,
                                                              std::span<const std::uint8_t> chunk);

} // namespace kavro::webrtc
