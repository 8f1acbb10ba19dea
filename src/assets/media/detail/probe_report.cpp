/*
 * Turns a JSON media report into optional facts. One stream is chosen first and supplies size and
 * codec, while the duration comes from the separate format object. Missing or mistyped fields stay
 * empty; only bad JSON, no streams or an oversized picture fail the whole report.
 */
#include "assets/media/detail/probe_report.hpp"

#include "core/json/reader.hpp"

#include <charconv>
#include <limits>

namespace kavro::assets {
namespace {

std::optional<std::uint32_t> picture_side(const json::Value& stream, const char* key) {
  const auto found = stream.find(key);
  if (found == stream.end())
    return std::nullopt;
  // Negative numbers, fractions, strings and values above 4294967295 give no side; the branch
  // below accepts a zero held as a signed integer.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(value);
  } else if (found->is_number_integer() && found->get<std::int64_t>() == 0) {
    return 0;
  }
  return std::nullopt;
}

// The whole text as a decimal floating-point number of seconds, kept as parsed.
std::optional<double> seconds_of(const json::Value& format) {
  if (!format.is_object())
    return std::nullopt;
  const auto found = format.find("duration");
  if (found == format.end() || !found->is_string())
    return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  double seconds = 0;
  const char* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, seconds);
  // The number must use up the whole text: "12.5" gives 12.5, but "12.5s" stops at the s and gives
  // nothing.
  if (parsed.ec != std::errc() || parsed.ptr != end)
    return std::nullopt;
  return seconds;
}

} // namespace

Result<ProbeFacts> read_probe_report(std::string_view report) {
  auto parsed = json::parse(report);
  if (!parsed)
    return fail(kProbeReportInvalid);
  const json::Value& root = *parsed;
  const json::Value* streams = nullptr;
  if (root.is_object()) {
    const auto found = root.find("streams");
    if (found != root.end())
      streams = &*found;
  }
  if (streams == nullptr || !streams->is_array() || streams->empty())
    return fail(kNoMediaStream);

  // The first stream stays chosen when none is video, so an audio file still reports its codec.
  const json::Value* chosen = &(*streams)[0];
  for (const json::Value& stream : *streams) {
    if (stream.is_object() && stream.contains("codec_type") && stream["codec_type"] == "video") {
      chosen = &stream;
      break;
    }
  }

  ProbeFacts facts;
  if (chosen->is_object()) {
    facts.width = picture_side(*chosen, "width");
    facts.height = picture_side(*chosen, "height");
    const auto codec = chosen->find("codec_name");
    if (codec != chosen->end() && codec->is_string())
      facts.codec = codec->get<std::string>();
  }
  if (root.contains("format"))
    facts.duration = seconds_of(root["format"]);

  // Both limits are inclusive: 16384 by 4096 is exactly 67108864 and passes, 16384 by 4097 fails
  // on area. A stream lacking either side skips the check.
  if (facts.width && facts.height) {
    const std::uint64_t width = *facts.width;
    const std::uint64_t height = *facts.height;
    if (width > kMaxPictureSide || height > kMaxPictureSide || width * height > kMaxPictureArea)
      return fail(kResolutionTooLarge);
  }
  return facts;
}

} // namespace kavro::assets
