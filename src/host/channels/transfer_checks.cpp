#include "host/channels/transfer_checks.hpp"

#include "core/text/utf8.hpp"
#include "core/url/url.hpp"
#include "core/uuid.hpp"

#include <array>

namespace kavro::host {
namespace {

constexpr std::array<std::string_view, 6> kMediaExtensions = {"jpg",  "jpeg", "png",
                                                              "webp", "mp4",  "mov"};
constexpr std::size_t kMaxTransferNameBytes = 180;
constexpr std::size_t kMaxMediaStemBytes = 140;

bool is_control(char32_t scalar) {
  return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
}

bool is_media_extension(std::string_view extension) {
  const std::string lowered = ascii_lowercase_copy(extension);
  for (auto allowed : kMediaExtensions) {
    if (lowered == allowed)
      return true;
  }
  return false;
}

// The text after the last "."; none when there is no "." or the only one is the first character
// (a hidden file's name is no extension), and none for "..".
std::optional<std::string_view> extension_of(std::string_view name) {
  if (name == "..")
    return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return std::nullopt;
  return name.substr(dot + 1);
}

bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = text::decode_scalar(text, i);
    if (decoded.valid && is_control(decoded.scalar))
      return true;
    i += decoded.length;
  }
  return false;
}

bool is_stem_replaced(char32_t scalar) {
  return is_control(scalar) || scalar == U'"' || scalar == U'*' || scalar == U'/' ||
         scalar == U':' || scalar == U'<' || scalar == U'>' || scalar == U'?' || scalar == U'\\' ||
         scalar == U'|';
}

std::string clean_media_stem(std::string_view stem) {
  std::string clean;
  for (std::size_t i = 0; i < stem.size();) {
    const auto decoded = text::decode_scalar(stem, i);
    const std::string_view piece = stem.substr(i, decoded.length);
    i += decoded.length;
    const bool replaced = decoded.valid && is_stem_replaced(decoded.scalar);
    const std::size_t length = replaced ? 1 : piece.size();
    if (clean.size() + length > kMaxMediaStemBytes)
      break;
    if (replaced) {
      clean.push_back('_');
    } else {
      clean.append(piece);
    }
  }
  for (auto at = clean.find(".."); at != std::string::npos; at = clean.find("..", at))
    clean.replace(at, 2, "__");
  const auto first = clean.find_first_not_of(" .");
  if (first == std::string::npos)
    return "media";
  const auto last = clean.find_last_not_of(" .");
  return clean.substr(first, last - first + 1);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

} // namespace

std::string ascii_lowercase_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_transfer_allowed(std::string_view kind, std::string_view file_name, std::uint64_t size) {
  if (size == 0)
    return false;
  if (kind == "apk") {
    return file_name.size() >= 4 && ascii_lowercase_copy(file_name).ends_with(".apk") &&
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

Result<std::string> check_media_file_name(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file_name.size())
    return fail(std::string(kUnsupportedMediaType));
  const std::string extension = ascii_lowercase_copy(file_name.substr(dot + 1));
  if (!is_media_extension(extension))
    return fail(std::string(kUnsupportedMediaType));
  return Uuid::new_v4().to_string() + "_" + clean_media_stem(file_name.substr(0, dot)) + "." +
         extension;
}

std::string build_media_scan_uri(std::string_view phone_path) {
  std::string path(phone_path);
  replace_all(path, "%", "%25");
  auto url = url::Url::parse("file:///");
  std::string uri;
  if (url) {
    url->set_path(path);
    uri = url->href();
  }
  replace_all(uri, "'", "'\\''");
  return "'" + uri + "'";
}

} // namespace kavro::host
