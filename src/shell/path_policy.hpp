#pragma once

// One set of rules for where the program may create folders, which folders the operator may
// save into, which local files may enter or be served from the asset library, and how free text
// becomes a file name that no file uses yet. The asset library, the publish center, the video
// downloader, the link extractor, the copy check and the local media scheme all refuse the same
// things with the same words. Every function is a plain blocking call over path text and keeps
// no state.
//
// Linux forms: absolute means a leading "/"; a leading "//" or "\\" is a network path; the
// system folders are the fixed folders of the operating system; paths compare component by
// component and case-sensitively, except the protected development prefixes, which match as
// byte prefixes (a sibling folder whose name merely starts the same way is protected too).

#include "core/result.hpp"
#include "shell/runtime_root.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::shell {

inline constexpr std::string_view kRuntimeDirNotReady = "本地配置目录尚未就绪";
inline constexpr std::string_view kRuntimeDirNotCreated = "无法创建本地配置目录";
inline constexpr std::string_view kChooseWritableFolder = "请选择本机可写文件夹";
inline constexpr std::string_view kChooseFullPath = "请选择完整本地路径";
inline constexpr std::string_view kFolderIsolated = "该目录受项目隔离保护，不能使用";
inline constexpr std::string_view kSaveFolderMissing = "保存位置不存在";
inline constexpr std::string_view kChooseFolder = "请选择文件夹";
inline constexpr std::string_view kSystemFolderRefused = "请选择用户可写目录，不要使用系统目录";
inline constexpr std::string_view kTooManySameNames = "同名文件过多，请修改名称";
inline constexpr std::string_view kInvalidExtension = "文件扩展名无效";
inline constexpr std::string_view kUniqueFileNotCreated = "无法创建保存文件：";
inline constexpr std::string_view kAssetPathRefused = "该路径不可用于本轮素材管理";
inline constexpr std::string_view kChooseLocalFile = "请选择本机文件";
inline constexpr std::string_view kAssetFileMissing = "素材文件不存在";
inline constexpr std::string_view kAssetPathIsolated = "该路径受隔离保护";
inline constexpr std::string_view kUnsupportedAssetFile = "请选择受支持的普通素材文件";
inline constexpr std::string_view kSystemAssetRefused = "系统和程序目录不作为素材管理目录";
inline constexpr std::string_view kInstallResourceRefused = "不能修改卡沃安装资源";
inline constexpr std::string_view kInvalidPath = "路径无效";
// The stem of a file name made from text that gives no usable name.
inline constexpr std::string_view kFallbackStemPrefix = "视频_";

// What the rules read from outside; the program uses `built_in_path_policy`.
struct PathPolicySettings {
  // Protected development folders, matched as byte prefixes of the path text.
  std::vector<std::string> protected_prefixes;
  // Folders of the operating system; each is resolved when it is used, a missing one skipped.
  std::vector<std::filesystem::path> system_folders;
  // The running executable, when it is known; files beside it are the program's own.
  std::optional<std::filesystem::path> executable_path;
};

// The build's protected folders (the development checkout, in its recorded and its resolved
// form, and the optional second folder of the build), /usr /bin /sbin /lib /lib32 /lib64 /etc
// /boot /proc /sys /dev /run, and /proc/self/exe.
const PathPolicySettings& built_in_path_policy();

// The folder `name` (one or more components) under the runtime root, created with its parents.
Result<std::filesystem::path>
ensure_runtime_dir(std::string_view name, const RuntimeRootSlot& root_slot = runtime_root_slot());

// An existing, local, non-system folder the operator may save into; its resolved path.
Result<std::filesystem::path>
validate_save_folder(std::string_view text,
                     const PathPolicySettings& settings = built_in_path_policy());

// A safe, never empty file stem from free text: control characters dropped, the characters
// < > : " / \ | ? * replaced by "_", at most 90 characters and 200 bytes (cut at a character
// boundary, so that a stem with " (9999)" and an extension still fits one file name), blanks and
// dots trimmed from both ends, and "视频_" in front of an empty stem or a reserved device name.
std::string sanitize_file_stem(std::string_view text);

// The first of "stem.ext", "stem (1).ext" ... "stem (9999).ext" in `folder` that nothing
// occupies: not a file, a folder, a link (also a dangling one) or an entry that cannot be
// examined. It only chooses the name; two callers racing may be given the same path.
Result<std::filesystem::path> unique_file_path(const std::filesystem::path& folder,
                                               std::string_view stem, std::string_view extension);

// The same choice, but the file is created (empty, exclusively, never through a link), so that
// two callers never receive one path; a name that appears meanwhile moves on to the next number.
Result<std::filesystem::path> create_unique_file(const std::filesystem::path& folder,
                                                 std::string_view stem, std::string_view extension);

// True when the text lies inside a protected development folder.
bool is_development_checkout_path(std::string_view text,
                                  const PathPolicySettings& settings = built_in_path_policy());

// The components of a path as text (invalid UTF-8 replaced), empty pieces dropped.
std::vector<std::string> normalized_path_components(const std::filesystem::path& path);

// An existing ordinary file of a supported asset kind, outside the protected, system and
// program folders, whose folder is a valid save folder; its resolved path.
Result<std::filesystem::path>
validate_asset_file_path(std::string_view text,
                         const PathPolicySettings& settings = built_in_path_policy());

} // namespace kavro::shell
