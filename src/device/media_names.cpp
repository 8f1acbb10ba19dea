/*
 * Builds a clean album file name from a given one, and a shell-quoted file URI from a phone path.
 * Both work as a chain of passes over the text whose order matters: the name is replaced, cut,
 * stripped of double dots and trimmed; the path is cleaned, resolved, percent-encoded and quoted
 * last.
 */
#include "device/media_names.hpp"

#include "core/text/utf8.hpp"
#include "core/uuid.hpp"

#include <array>
#include <vector>

namespace kavro::device {
namespace {

constexpr std::size_t kMaxStemBytes = 140;

// Takes decoded characters, not bytes: the range 0x80 to 0x9f would otherwise also hit
// continuation bytes of ordinary UTF-8 text.
bool replaced_in_stem(char32_t c) {
  if (c <= 0x1f || (c >= 0x7f && c <= 0x9f))
    return true;
  return c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '\\' || c == '|';
}

// Takes single bytes, so each byte of a multi-byte character is encoded: é becomes %C3%A9. The
// percent sign is left out because the caller has already written it as %25, which would otherwise
// turn into %2525.
bool path_encoded(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}

// The segments of a path with "." and ".." resolved as URL paths are.
std::string resolve_dot_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // Reaching the end is still a round, so the empty segment after a trailing slash counts: a/
  // gives /a/.
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    const auto segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    const bool last = end == std::string_view::npos;
    if (segment == "..") {
      if (!segments.empty())
        segments.pop_back();
      // A closing dot segment names a folder, so an empty segment keeps the final slash: a/b/..
      // gives /a/. A ".." with nothing left to remove is dropped.
      if (last)
        segments.emplace_back();
    } else if (segment == ".") {
      if (last)
        segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last)
      break;
    start = end + 1;
  }
  std::string resolved;
  for (const auto segment : segments) {
    resolved += '/';
    resolved += segment;
  }
  return resolved;
}

} // namespace

Result<std::string> check_media_file_name(std::string_view name) {
  const std::string id = Uuid::new_v4().to_string();
  // The last dot decides: a.b.JPG has the stem a.b and the extension jpg.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size())
    return fail(kUnsupportedMedia);
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  if (std::find(kMediaExtensions.begin(), kMediaExtensions.end(), extension) ==
      kMediaExtensions.end()) {
    return fail(kUnsupportedMedia);
  }
  const std::string_view raw_stem = name.substr(0, dot);
  std::string stem;
  for (std::size_t position = 0; position < raw_stem.size();) {
    const auto decoded = text::decode_scalar(raw_stem, position);
    std::string piece;
    if (decoded.valid && replaced_in_stem(decoded.scalar))
      piece = "_";
    else
      text::append_utf8(piece, decoded.scalar);
    // Whole characters are added or none, so the cut cannot split one: at 139 bytes, a three-byte
    // character ends the stem at 139.
    if (stem.size() + piece.size() > kMaxStemBytes)
      break;
    stem += piece;
    position += decoded.length;
  }
  // The replacement is as long as what it replaces, so the byte limit still holds. Three dots
  // become "__." here, and the trim below takes the last one.
  for (auto found = stem.find(".."); found != std::string::npos; found = stem.find(".."))
    stem.replace(found, 2, "__");
  // Trimming follows the cut, so a blank or dot that the cut left at the end goes too.
  const auto first = stem.find_first_not_of(" .");
  stem = first == std::string::npos ? std::string()
                                    : stem.substr(first, stem.find_last_not_of(" .") - first + 1);
  // A name such as .jpg has no stem at all and gets this one.
  if (stem.empty())
    stem = "media";
  return id + "_" + stem + "." + extension;
}

std::string build_media_scan_uri(std::string_view path) {
  std::string cleaned;
  for (const char c : path) {
    if (c == '\t' || c == '\n' || c == '\r')
      continue;
    // Done before dot segments are resolved: a literal %2e%2e in a file name stays text instead of
    // acting as "..", while backslashes already count as separators.
    if (c == '%')
      cleaned += "%25";
    else if (c == '\\')
      cleaned += '/';
    else
      cleaned += c;
  }
  // The URL's path starts after "file://"; its segments are those after the first slash.
  if (cleaned.starts_with('/'))
    cleaned.erase(cleaned.begin());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : resolve_dot_segments(cleaned)) {
    const auto byte = static_cast<unsigned char>(c);
    if (path_encoded(byte)) {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xf];
    } else {
      encoded += c;
    }
  }
  std::string uri = "'";
  for (const char c : "file://" + encoded) {
    if (c == '\'')
      uri += "'\\''";
    else
      uri += c;
  }
  uri += '\'';
  return uri;
}

} // namespace kavro::device
