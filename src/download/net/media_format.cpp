#include "download/net/media_format.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace kavro::download {

std::string lower_case_path(const url::Url& link) {
  std::string path = link.path();
  std::transform(path.begin(), path.end(), path.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return path;
}

std::optional<std::string_view> media_format_from_url_path(const url::Url& link) {
  const std::string path = lower_case_path(link);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kEndings = {
      {{".m3u8", "hls"}, {".mp4", "mp4"}, {".m4v", "mp4"}, {".webm", "webm"}, {".mov", "mov"}}};
  for (const auto& [ending, word] : kEndings) {
    if (path.ends_with(ending))
      return word;
  }
  return std::nullopt;
}

bool has_media_path_extension(const url::Url& link) {
  const std::string path = lower_case_path(link);
  if (path.size() < 4)
    return false;
  static constexpr std::array<std::string_view, 6> kEndings = {".mp4", ".webm", ".mov",
                                                               ".m4v", ".m3u8", ".mpd"};
  return std::any_of(kEndings.begin(), kEndings.end(),
                     [&](std::string_view ending) { return path.ends_with(ending); });
}

} // namespace kavro::download
