/*
 * Sorts the text of an FFmpeg licence run into a class by searching for fixed phrases. A phrase
 * broken across two lines matches only after collapse_white_space has turned the break into one
 * blank, so callers collapse the text before they classify it.
 */
#include "shell/media_runtime/detail/license_classification.hpp"

#include "core/text/utf8.hpp"
#include "shell/media_runtime/media_runtime.hpp"

namespace kavro::shell {
namespace {

// "GPL version" counts only where it is not the tail of "LGPL version".
bool names_gpl_version(std::string_view text) {
  constexpr std::string_view marker = "GPL version";
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    // In "LGPL version 2.1" the marker is found at index 1 with an 'L' before it, so the search
    // moves on.
    if (at == 0 || text[at - 1] != 'L')
      return true;
  }
  return false;
}

} // namespace

std::string_view classify_ffmpeg_license(std::string_view license_text) {
  if (license_text.find("GNU General Public License") != std::string_view::npos ||
      names_gpl_version(license_text))
    return kLicenseGpl;
  if (license_text.find("GNU Lesser General Public License") != std::string_view::npos ||
      license_text.find("LGPL version") != std::string_view::npos)
    return kLicenseLgpl;
  return kLicenseNeedsReview;
}

std::string collapse_white_space(std::string_view text) {
  std::string collapsed;
  bool pending_blank = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto scalar = text::decode_scalar(text, at);
    const auto piece = text.substr(at, scalar.length);
    at += scalar.length;
    if (scalar.valid && text::is_white_space(scalar.scalar)) {
      // The blank is only noted here and written once more text follows, which drops white space
      // at the end; at the start nothing is collected yet, so none is noted.
      pending_blank = !collapsed.empty();
      continue;
    }
    if (pending_blank)
      collapsed.push_back(' ');
    pending_blank = false;
    collapsed.append(piece);
  }
  return collapsed;
}

} // namespace kavro::shell
