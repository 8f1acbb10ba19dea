#pragma once

// `Asset`: the library's record of one media file on this PC. It is stored as compact JSON in the
// `data` column of its row; SQL looks inside that text (`$.name`, `$.status`, `$.duration`,
// `$.width`, `$.height`), so the keys, their JSON types and the status words are a stored format.

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::assets {

inline constexpr std::string_view kKindVideo = "video";
inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindAudio = "audio";
inline constexpr std::string_view kKindSubtitle = "subtitle";
inline constexpr std::string_view kKindText = "text";

inline constexpr std::string_view kSourceManualImport = "MANUAL_IMPORT";
inline constexpr std::string_view kSourceAiCreator = "AI_CREATOR";
inline constexpr std::string_view kSourceVideoDownload = "VIDEO_DOWNLOAD";

inline constexpr std::string_view kStatusChecking = "CHECKING";
inline constexpr std::string_view kStatusReady = "READY";
inline constexpr std::string_view kStatusUnreadable = "UNREADABLE";
inline constexpr std::string_view kStatusMetadataCancelled = "METADATA_CANCELLED";

struct Asset {
  std::string id;
  std::string name;
  std::string original_path;
  std::uint64_t size = 0;
  std::string kind;
  std::string source;
  std::optional<std::string> source_project_id;
  std::string created_at;
  std::string updated_at;
  std::string hash;
  bool favorite = false;
  std::string status;
  std::vector<std::string> tags;
  std::optional<double> duration;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> codec;
  std::optional<std::string> thumbnail_path;

  // Optional members may be left out of the object form (absent) but keep their place in the
  // array form; every member is written, an absent one as null.
  static constexpr auto json_record = json::record(
      "struct Asset", json::field("id", &Asset::id), json::field("name", &Asset::name),
      json::field("originalPath", &Asset::original_path), json::field("size", &Asset::size),
      json::field("kind", &Asset::kind), json::field("source", &Asset::source),
      json::field("sourceProjectId", &Asset::source_project_id),
      json::field("createdAt", &Asset::created_at), json::field("updatedAt", &Asset::updated_at),
      json::field("hash", &Asset::hash), json::field("favorite", &Asset::favorite),
      json::field("status", &Asset::status), json::field("tags", &Asset::tags),
      json::field("duration", &Asset::duration), json::field("width", &Asset::width),
      json::field("height", &Asset::height), json::field("codec", &Asset::codec),
      json::field("thumbnailPath", &Asset::thumbnail_path));

  friend bool operator==(const Asset&, const Asset&) = default;
};

// The record at the reader's position (the object or the array form), leaving the reader after it.
json::ReadStatus read_asset_from_text(json::TextReader& reader, Asset& out);

// One whole JSON text as an Asset: only white space may follow the record. The error is the JSON
// reader's; callers report a damaged index in their own words.
Result<Asset> parse_asset_json(std::string_view text);

// The stored form: compact, members in declaration order, absent and non-finite values as null.
std::string write_asset_compact(const Asset& asset);

// The same members as an in-memory value for larger results that are built as values; its
// members stand in ascending byte order of their keys, as every built value's do.
json::Value asset_to_json_value(const Asset& asset);

// The kind given by the lower-cased extension of the path's final component, or none.
std::optional<std::string_view> asset_kind_for_path(std::string_view path);

// A copy of a built value with the members of every object in ascending byte order of their keys.
json::Value with_sorted_keys(const json::Value& value);

} // namespace kavro::assets
