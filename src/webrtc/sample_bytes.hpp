#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kavro::webrtc {

// A sample's payload: shared, never copied. A GStreamer buffer wraps the bytes and holds a
// reference until the packets are sent.
using SampleBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

} // namespace kavro::webrtc
