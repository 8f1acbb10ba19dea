/*
 * Formats the current time for file names and gives a path's bytes as text after a UTF-8 check.
 */
#include "device/file_texts.hpp"

#include "core/text/utf8.hpp"

#include <ctime>

namespace kavro::device {

namespace stdfs = std::filesystem;

std::string compact_timestamp(TimestampZone zone) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (zone == TimestampZone::utc)
    ::gmtime_r(&now, &parts);
  else
    ::localtime_r(&now, &parts);
  // A four-digit year gives 15 characters plus the closing NUL, well within the buffer.
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &parts);
  return text;
}

std::optional<std::string> path_to_str(const stdfs::path& path) {
  if (!text::is_valid_utf8(path.native()))
    return std::nullopt;
  return path.native();
}

} // namespace kavro::device
