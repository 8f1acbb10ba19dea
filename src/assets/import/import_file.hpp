#pragma once

// The import of one file, the one way every file enters the library: the path check, the kind by
// extension, the two SHA-256 digests (the whole content, and the quick fingerprint of the length
// with the first and the last 64 KiB), the duplicate check by digest and size unless forced, and
// the new record with its fingerprint and project link. The file work runs without any lock; the
// database part holds the library's lock only for the look-up and the inserts.

#include "assets/db/asset.hpp"
#include "assets/db/asset_database.hpp"
#include "assets/db/library_settings.hpp"
#include "assets/media/metadata_jobs.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::assets {

inline constexpr std::string_view kUnsupportedFileType = "文件类型暂不支持";
inline constexpr std::string_view kAssetUnreadable = "素材不可读";
inline constexpr std::string_view kAssetAttributesUnreadable = "素材属性不可读";
inline constexpr std::string_view kFileEmpty = "文件为空";
inline constexpr std::string_view kAssetReadFailed = "素材读取失败";

inline constexpr std::size_t kHashPieceBytes = 65536;

// The SHA-256 of the whole file as 64 lower-case hexadecimal digits, read in 64 KiB pieces.
Result<std::string> hash_asset_file(const std::filesystem::path& path);

// The quick fingerprint of an open file of `length` bytes: SHA-256 of the length (8 bytes, least
// significant first), one read of up to 64 KiB from the start and, for a file longer than 64 KiB,
// one read of up to 64 KiB from 64 KiB before its end.
Result<std::string> quick_fingerprint(int fd, std::uint64_t length);

// Imports one file: {"asset": the record, "duplicate": whether an existing asset with the same
// content was found and nothing stored}, or the first failure's text: the path rules and the clock
// of the settings, the rows on `database`. A new asset's metadata task is scheduled on `metadata`
// once its rows are written and the database lock is released. Blocking.
Result<json::Value> import_asset_file(const AssetLibrarySettings& settings,
                                      AssetDbConnection& database, MetadataJobs& metadata,
                                      std::string_view path, std::string_view source,
                                      std::optional<std::string> source_project_id, bool force);

} // namespace kavro::assets
