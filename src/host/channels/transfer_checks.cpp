/*
 * Two independent tests on an upload: one weighs kind, name and size together, the other returns a
 * name unchanged or refuses it. Neither calls the other and no state is kept. The first does not
 * look for separators, ".." or control characters, so passing it says nothing about where a name
 * may lead; a caller needs the second for that.
 */
#include "host/channels/transfer_checks.hpp"

#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"
#include "device/media_names.hpp"

#include <array>

namespace kavro::host {
namespace {

// Counts bytes, not characters: 180 bytes pass and 181 are refused, so a name in a multi-byte
// script reaches the limit with fewer characters.
constexpr std::size_t kMaxTransferNameBytes = 180;

bool is_control(char32_t scalar) {
  return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
}

// Only the upload's extension is lowered, so entries of the list must be lower case and without
// the dot to match: "JPG" is compared as "jpg".
bool is_media_extension(std::string_view extension) {
  const std::string lowered = ascii_lowered(extension);
  for (auto allowed : device::kMediaExtensions) {
    if (lowered == allowed)
      return true;
  }
  return false;
}

// The text after the last "."; none when there is no "." or the only one is the first character
// (a hidden file's name is no extension), and none for "..".
std::optional<std::string_view> extension_of(std::string_view name) {
  // Without this test the last dot, at index 1, would give an empty extension instead of none.
  if (name == "..")
    return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return std::nullopt;
  return name.substr(dot + 1);
}

// Works on decoded scalars because the bytes 0x80 to 0x9F also occur inside ordinary letters: "À"
// is C3 80 and must pass, while C2 80 is the control U+0080. Invalid sequences are stepped over,
// not refused.
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = text::decode_scalar(text, i);
    if (decoded.valid && is_control(decoded.scalar))
      return true;
    i += decoded.length;
  }
  return false;
}

} // namespace

bool is_transfer_allowed(std::string_view kind, std::string_view file_name, std::uint64_t size) {
  if (size == 0)
    return false;
  if (kind == "apk") {
    return file_name.size() >= 4 && ascii_lowered(file_name).ends_with(".apk") &&
           size <= kMaxApkUploadBytes;
  }
  if (kind == "file")
    return size <= kMaxFileUploadBytes;
  if (kind == "media") {
    const auto extension = extension_of(file_name);
    return extension && is_media_extension(*extension) && size <= kMaxFileUploadBytes;
  }
  return false;
}

std::optional<std::string> sanitize_transfer_file_name(std::string_view file_name) {
  if (file_name.empty() || file_name.size() > kMaxTransferNameBytes)
    return std::nullopt;
  if (file_name.find_first_of("/\\") != std::string_view::npos)
    return std::nullopt;
  // Matches anywhere, so "a..b.txt" is refused as well as "..".
  if (file_name.find("..") != std::string_view::npos)
    return std::nullopt;
  if (holds_control_character(file_name))
    return std::nullopt;
  // A drive prefix or "." would make the name something other than a file in the folder.
  if (file_name == ".")
    return std::nullopt;
  const auto first = static_cast<unsigned char>(file_name[0]);
  const bool ascii_letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  if (file_name.size() >= 2 && ascii_letter && file_name[1] == ':')
    return std::nullopt;
  return std::string(file_name);
}

} // namespace kavro::host
