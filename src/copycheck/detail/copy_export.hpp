#pragma once

// The export of one checked text into a folder the operator chose: a new file under the first
// free name made from the title, holding the text's bytes exactly. Nothing existing is ever
// overwritten or followed through a link; a file left half written by a failing disk stays
// where it is. A blocking call for the blocking pool; it takes no lock.

#include "core/result.hpp"
#include "shell/path_policy.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kavro::copycheck {

inline constexpr std::size_t kMaxExportBytes = 200'000;

inline constexpr std::string_view kExportInvalid = "导出格式或内容无效";
inline constexpr std::string_view kExportNotCreated = "无法创建导出文件";
inline constexpr std::string_view kExportNotWritten = "保存失败，请检查磁盘空间";
inline constexpr std::string_view kExportNotFlushed = "保存文件失败";

struct CopyExport {
  std::string folder;
  std::string title; // the base of the file name only
  std::string text;
  std::string format; // "md" or "txt", also the extension
};

struct CopyExportSettings {
  const shell::PathPolicySettings* path_policy = &shell::built_in_path_policy();
  // Called with the chosen name just before the file is created; tests place a file there to
  // stand for a rival export that picked the same name.
  std::function<void(const std::filesystem::path&)> before_create;
};

// The new file's full path as text (bytes without a Unicode form replaced), or the error text.
Result<std::string> export_copy_text(const CopyExport& request,
                                     const CopyExportSettings& settings = {});

} // namespace kavro::copycheck
