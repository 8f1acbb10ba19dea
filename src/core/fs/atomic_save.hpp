#pragma once

// Whole-file replacement for the JSON stores: a reader of the target always sees either the
// complete previous file or the complete new one, also after a crash or a power loss.

#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::fs {

inline constexpr std::string_view kInvalidSavePath = "无效的本地保存路径";
inline constexpr std::string_view kWriteFailedPrefix = "本地文件写入失败：";
inline constexpr std::string_view kWholeBufferNotWritten = "failed to write whole buffer";
inline constexpr std::string_view kTemporaryPathUnresolved = "无法解析临时保存路径";
inline constexpr std::string_view kSaveFolderUnresolved = "无法解析保存目录";
inline constexpr std::string_view kInvalidFileName = "无效文件名";
inline constexpr std::string_view kAtomicSaveFailed = "本地原子保存失败";

// Writes `bytes` unchanged to `target` (an absolute path): the missing folders are created, the
// bytes go to a new temporary file ".<name>.<uuid v4>.tmp" in the target's own folder, are synced
// to the disk, and the file is renamed over the target; the folder is synced after the rename, so
// the replacement itself is durable when the call returns. On every failure the target keeps its
// previous content (or stays absent) and no temporary file is left behind.
[[nodiscard]] Status save_file_atomically(const std::filesystem::path& target,
                                          std::string_view bytes);

struct AtomicSaveOptions {
  // A fixed name for the temporary file in the target's folder, for stores whose format names
  // it ("local-device-map.json.tmp"): a file of that name left by a crash is truncated and
  // reused rather than refused. Callers serialise their saves, since two would share the name.
  std::optional<std::string> temporary_name;
  // The new file is readable and writable by its owner only (0600): it holds a secret.
  bool owner_only = false;
};

[[nodiscard]] Status save_file_atomically(const std::filesystem::path& target,
                                          std::string_view bytes, const AtomicSaveOptions& options);

} // namespace kavro::fs
