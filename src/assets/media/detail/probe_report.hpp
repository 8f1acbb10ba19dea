#pragma once

// What the library reads of ffprobe's JSON report ("-show_streams -show_format -of json"): the
// picture size and codec of the first video stream (else of the first stream) and the container's
// playing time, with the size limit that keeps oversized pictures from being decoded at all.

#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::assets {

inline constexpr std::string_view kProbeReportInvalid = "媒体信息无效";
inline constexpr std::string_view kNoMediaStream = "没有媒体轨道";
inline constexpr std::string_view kResolutionTooLarge = "素材分辨率超过安全处理上限";

inline constexpr std::uint64_t kMaxPictureSide = 16384;
inline constexpr std::uint64_t kMaxPictureArea = 67108864;

struct ProbeFacts {
  std::optional<double> duration;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> codec;

  friend bool operator==(const ProbeFacts&, const ProbeFacts&) = default;
};

// The facts of one report, or the first of: not JSON, no stream, picture over the limit.
Result<ProbeFacts> read_probe_report(std::string_view report);

} // namespace kavro::assets
