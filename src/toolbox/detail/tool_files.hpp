#pragma once

// Saving the toolbox pages' media (PNG, MP4, WEBM) to the PC: into the Downloads folder,
// replacing a file of the same name, or into a folder the operator chose, never replacing one.

#include "core/result.hpp"
#include "device/file_texts.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::toolbox {

inline constexpr std::uint64_t kMaxToolFileBytes = 1'073'741'824;
inline constexpr std::size_t kMaxToolFileNameBytes = 180;
// Numbered names tried for a file saved into a chosen folder before the last is created anyway
// (and its creation fails on the taken name).
inline constexpr int kMaxNumberedToolFiles = 9999;

inline constexpr std::string_view kToolFileSize = "文件为空或超过 1 GB";
inline constexpr std::string_view kInvalidFileName = "文件名无效";
inline constexpr std::string_view kMissingExtension = "文件缺少扩展名";
inline constexpr std::string_view kDownloadTypes = "只允许保存 PNG、MP4 或 WEBM";
inline constexpr std::string_view kFolderTypes = "只允许保存PNG或MP4";
inline constexpr std::string_view kInvalidSaveFolder = "保存目录无效";
inline constexpr std::string_view kSavedEmpty = "保存后的文件为空";

// The last component of `name` ('/' and '\' separate, a trailing separator ignored): valid UTF-8,
// 1 to 180 bytes, one file name (not "..", no NUL), not beginning with a drive letter and a colon.
std::optional<std::string> tool_file_name(std::string_view name);
// The text after the last dot, unless the only dot leads; none without one.
std::optional<std::string> file_name_extension(std::string_view name);
// 1 to 1,073,741,824 bytes, the first check of both saves.
Status check_tool_file_size(std::uint64_t size);
// Something stands at the path, a dangling link too (its own metadata can be read); a failure to
// read it counts as free, and the exclusive creation that follows says why.
bool name_taken(const std::filesystem::path& path);

boost::asio::awaitable<Result<std::string>> save_tool_file(std::string file_name,
                                                           std::vector<std::uint8_t> bytes);
// The same into `downloads` (the Downloads folder or its error).
Result<std::string> save_tool_file_into(const Result<std::filesystem::path>& downloads,
                                        const std::string& file_name,
                                        const std::vector<std::uint8_t>& bytes);

boost::asio::awaitable<Result<std::string>>
save_tool_file_to_directory(std::filesystem::path directory, std::string file_name,
                            std::vector<std::uint8_t> bytes);
Result<std::string> save_into_directory(const std::filesystem::path& directory,
                                        const std::string& file_name,
                                        const std::vector<std::uint8_t>& bytes);

} // namespace kavro::toolbox
