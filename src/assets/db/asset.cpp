/*
 * Converts asset records between JSON text, the in-memory struct and built JSON values, and
 * derives an asset's kind from its path. Reading and writing text are left to the JSON record
 * functions. The value form is made by writing that text, parsing it again and sorting its keys,
 * so it cannot drift from the stored form. The kind look-up stands apart: it cuts the extension
 * from the path, folds it and searches a fixed table. No function here keeps state between calls.
 */
#include "assets/db/asset.hpp"

#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kavro::assets {
namespace {

struct KindOfExtension {
  std::string_view extension;
  std::string_view kind;
};

// Entries must be lower case and without the dot, because the folded extension is compared with
// them exactly.
constexpr std::array<KindOfExtension, 15> kKindsByExtension = {{
    {"mp4", kKindVideo},
    {"mov", kKindVideo},
    {"mkv", kKindVideo},
    {"webm", kKindVideo},
    {"jpg", kKindImage},
    {"jpeg", kKindImage},
    {"png", kKindImage},
    {"webp", kKindImage},
    {"mp3", kKindAudio},
    {"wav", kKindAudio},
    {"m4a", kKindAudio},
    {"aac", kKindAudio},
    {"srt", kKindSubtitle},
    {"vtt", kKindSubtitle},
    {"txt", kKindText},
}};

// Lower-cases for the table, which holds ASCII only: an ASCII letter folds, and the one non-ASCII
// character whose lower-case form is an ASCII letter (KELVIN SIGN, lower-case "k") folds to it;
// every other non-ASCII character stays and so matches nothing.
std::string lower_for_lookup(std::string_view text) {
  std::string lower;
  for (std::size_t position = 0; position < text.size();) {
    // The caller has already checked that the text is valid UTF-8, so each step decodes one whole
    // character and moves on by its length.
    const text::DecodedScalar decoded = text::decode_scalar(text, position);
    position += decoded.length;
    char32_t scalar = decoded.scalar;
    if (scalar >= U'A' && scalar <= U'Z')
      scalar = scalar - U'A' + U'a';
    if (scalar == U'\u212A')
      scalar = U'k';
    text::append_utf8(lower, scalar);
  }
  return lower;
}

} // namespace

json::ReadStatus read_asset_from_text(json::TextReader& reader, Asset& out) {
  return json::read_record(reader, out);
}

Result<Asset> parse_asset_json(std::string_view text) {
  return json::read_record<Asset>(text);
}

std::string write_asset_compact(const Asset& asset) {
  return json::write_record(asset);
}

json::Value asset_to_json_value(const Asset& asset) {
  // The record's own writer decides every value (NaN as null included); the text it writes
  // always parses.
  auto value = json::parse(write_asset_compact(asset));
  return value ? with_sorted_keys(*value) : json::Value::object();
}

std::optional<std::string_view> asset_kind_for_path(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  // A leading dot marks a hidden file, not an extension: ".mp4" has no kind, while
  // "a/clip.old.MP4" is looked up as "mp4".
  if (dot == std::string_view::npos || dot == 0)
    return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  // A name ending in a dot, such as "clip.", gets this far with an empty extension.
  if (extension.empty() || !text::is_valid_utf8(extension))
    return std::nullopt;
  const std::string lower = lower_for_lookup(extension);
  const auto found =
      std::find_if(kKindsByExtension.begin(), kKindsByExtension.end(),
                   [&](const KindOfExtension& entry) { return entry.extension == lower; });
  if (found == kKindsByExtension.end())
    return std::nullopt;
  // The view refers to a constant with static storage, so it outlives the local strings used for
  // the search.
  return found->kind;
}

json::Value with_sorted_keys(const json::Value& value) {
  if (value.is_array()) {
    json::Value sorted = json::Value::array();
    // Elements keep their order; only objects nested inside them are rearranged.
    for (const auto& element : value)
      sorted.push_back(with_sorted_keys(element));
    return sorted;
  }
  if (!value.is_object())
    return value;
  // Holds pointers into `value`, so a subtree is copied only once, by the recursive call below.
  std::vector<std::pair<std::string, const json::Value*>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it)
    members.emplace_back(it.key(), &it.value());
  // Compares bytes, not letters of a language: "Z" (0x5A) sorts before "a" (0x61).
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value sorted = json::Value::object();
  for (const auto& [key, member] : members)
    sorted[key] = with_sorted_keys(*member);
  return sorted;
}

} // namespace kavro::assets
