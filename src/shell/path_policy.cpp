/*
 * Decides which folders may receive saved files and which files may serve as assets, and finds
 * free file names. Both validators check the given text first, then follow links with realpath,
 * judge the real location and return that resolved path. An asset's parent folder must also pass
 * validate_save_folder. For new names, first_free_name cleans the stem and tries numbered
 * variants; unique_file_path only looks for a free one, while create_unique_file creates it. The
 * rules arrive as PathPolicySettings, which built_in_path_policy fills from the build settings,
 * the system folder list and the executable's path.
 */
#include "shell/path_policy.hpp"

#include "core/errno_text.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/path_from_text.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"
#include "shell/build_settings.hpp"
#include "shell/path_components.hpp"
#include "shell/registries.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>

namespace kavro::shell {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMaxSaveFolderBytes = 1024;
constexpr std::size_t kMaxAssetPathBytes = 4096;
// Characters and bytes are limited separately. A stem of three-byte characters stops at 66 of them
// (198 bytes), well before the 90th, because one more would make 201 bytes.
constexpr std::size_t kMaxStemCharacters = 90;
// NAME_MAX is 255 bytes; the stem leaves room for "视频_", " (9999)." and an extension.
constexpr std::size_t kMaxStemBytes = 200;
constexpr int kMaxNumberedName = 9999;
constexpr std::string_view kVerbatimPrefix = "\\\\?\\";

constexpr std::array<std::string_view, 12> kSystemFolders = {"/usr",   "/bin",   "/sbin", "/lib",
                                                             "/lib32", "/lib64", "/etc",  "/boot",
                                                             "/proc",  "/sys",   "/dev",  "/run"};

constexpr std::array<std::string_view, 15> kAssetExtensions = {
    "mp4", "mov", "mkv", "webm", "jpg", "jpeg", "png", "webp",
    "mp3", "wav", "m4a", "aac",  "srt", "vtt",  "txt"};

// Folders of the runtime that may lie inside the program's own folder.
constexpr std::array<std::string_view, 5> kRuntimeSubfolders = {
    "cache", "KavroProjects", "asset-publish", "copy-check", "video-download"};

std::string_view without_verbatim_prefix(std::string_view text) {
  if (text.starts_with(kVerbatimPrefix))
    text.remove_prefix(kVerbatimPrefix.size());
  return text;
}

// The verbatim prefix itself begins with two backslashes, so a text still carrying it counts as a
// network path. A caller that accepts such texts has to strip the prefix first.
bool is_network_text(std::string_view text) {
  return text.starts_with("//") || text.starts_with("\\\\");
}

// The file a path leads to, links followed; none when it leads nowhere, as for a text that cannot
// name a file.
std::optional<stdfs::path> resolve(std::string_view text) {
  const auto path = fs::path_from_text(text);
  if (!path)
    return std::nullopt;
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free, on every way out.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path->c_str(), nullptr),
                                                       &std::free);
  if (!resolved)
    return std::nullopt;
  return stdfs::path(resolved.get());
}

bool inside_protected(const stdfs::path& path, const PathPolicySettings& settings) {
  return is_development_checkout_path(path_text(path), settings);
}

// The system folders are resolved too, since one may itself be a link: where /bin leads to
// /usr/bin, a resolved path never begins with /bin. A listed folder that does not exist on this
// machine matches nothing.
bool inside_system_folder(const stdfs::path& resolved, const PathPolicySettings& settings) {
  return std::any_of(settings.system_folders.begin(), settings.system_folders.end(),
                     [&](const stdfs::path& folder) {
                       const auto system = resolve(folder.native());
                       return system && path_starts_with(resolved, *system);
                     });
}

bool is_asset_file_name(const stdfs::path& path) {
  std::string extension = path.extension().string();
  if (extension.empty())
    return false;
  // The extension comes with its dot, so ".MP4" is looked up as "mp4". A name ending in a bare dot
  // gives an empty text, which is not in the list.
  extension = ascii_lowered(std::string_view(extension).substr(1));
  return std::find(kAssetExtensions.begin(), kAssetExtensions.end(), extension) !=
         kAssetExtensions.end();
}

// A file inside the program's folder may only be one of the runtime's own folders' files.
bool is_install_resource(const stdfs::path& resolved, const PathPolicySettings& settings) {
  if (!settings.executable_path)
    return false;
  const stdfs::path folder = settings.executable_path->parent_path();
  if (folder.empty())
    return false;
  const auto program = resolve(folder.native());
  if (!program || !path_starts_with(resolved, *program))
    return false;
  // With the program in /opt/app, /opt/app/cache/a.png gives "cache/a.png", whose first part is a
  // runtime folder, so it is no install resource. /opt/app/data/a.png starts with "data" and is
  // one.
  const stdfs::path below = resolved.lexically_relative(*program);
  if (below.empty())
    return true;
  const std::string first = below.begin()->string();
  return std::find(kRuntimeSubfolders.begin(), kRuntimeSubfolders.end(), first) ==
         kRuntimeSubfolders.end();
}

// Covers the C0 controls, DEL and the C1 range, which arrives as decoded scalars and not as single
// bytes.
bool is_control(char32_t scalar) {
  return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
}

bool is_replaced(char32_t scalar) {
  return std::u32string_view(U"<>:\"/\\|?*").find(scalar) != std::u32string_view::npos;
}

// Compares without regard to case. After COM or LPT any fourth byte counts, not just a digit;
// longer names such as "COM10" do not match.
bool is_reserved_device_name(std::string_view name) {
  const std::string upper = [&] {
    std::string text(name);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
  }();
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL")
    return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"));
}

// Number 0 is the plain name: "clip" and "mp4" give "clip.mp4", and number 2 gives "clip (2).mp4".
std::string numbered_name(std::string_view stem, int number, std::string_view extension) {
  std::string name(stem);
  if (number > 0)
    name += " (" + std::to_string(number) + ")";
  name += ".";
  name += extension;
  return name;
}

// Walks the numbered names of a sanitised stem; `claim` answers whether a candidate is taken
// (false: it is the answer) or fails the whole search.
template <class Claim>
Result<stdfs::path> first_free_name(const stdfs::path& folder, std::string_view stem,
                                    std::string_view extension, Claim claim) {
  // An extension is one name's tail: a separator in it would leave the folder, a NUL end the
  // name early.
  if (extension.find('/') != std::string_view::npos || !fs::can_name_a_file(extension))
    return fail(kInvalidExtension);
  const std::string safe_stem = sanitize_file_stem(stem);
  // Tries the plain name and then 1 to 9999, so at most 10000 candidates.
  for (int number = 0; number <= kMaxNumberedName; ++number) {
    const stdfs::path candidate = folder / numbered_name(safe_stem, number, extension);
    Result<bool> taken = claim(candidate);
    // A failed claim ends the search at once, since a cause such as a folder that cannot be
    // written would fail the remaining names as well.
    if (!taken)
      return std::unexpected(taken.error());
    if (!*taken)
      return candidate;
  }
  return fail(kTooManySameNames);
}

} // namespace

const PathPolicySettings& built_in_path_policy() {
  struct BuiltIn {
    PathPolicySettings settings;
    BuiltIn() {
      auto add_protected = [&](std::string_view folder) {
        // An unset build folder must add nothing: as a prefix, the empty text begins every path.
        if (folder.empty())
          return;
        settings.protected_prefixes.emplace_back(folder);
        // A checkout reached through a link is protected under its resolved name as well.
        if (auto resolved = resolve(folder); resolved && *resolved != folder) {
          settings.protected_prefixes.push_back(resolved->string());
        }
      };
      add_protected(build_settings::development_checkout);
      add_protected(build_settings::protected_development_root);
      settings.system_folders.assign(kSystemFolders.begin(), kSystemFolders.end());
      if (auto executable = current_executable_path())
        settings.executable_path = *executable;
    }
  };
  return process_wide<BuiltIn>().settings;
}

Result<stdfs::path> ensure_runtime_dir(std::string_view name, const RuntimeRootSlot& root_slot) {
  auto root = root_slot.root();
  if (!root)
    return fail(kRuntimeDirNotReady);
  // The name must be relative, because joining an absolute path would discard the root.
  const stdfs::path folder = *root / name;
  std::error_code error;
  // A folder that already exists is no error here, so repeated calls give the same path.
  stdfs::create_directories(folder, error);
  if (error)
    return fail(kRuntimeDirNotCreated);
  return folder;
}

Result<stdfs::path> validate_save_folder(std::string_view text,
                                         const PathPolicySettings& settings) {
  if (text.size() > kMaxSaveFolderBytes || is_network_text(text)) {
    return fail(kChooseWritableFolder);
  }
  if (!text.starts_with('/'))
    return fail(kChooseFullPath);
  // Checked on the text as written, before the disk is touched, so a protected path gets this
  // answer even if it does not exist.
  if (is_development_checkout_path(text, settings))
    return fail(kFolderIsolated);
  const auto resolved = resolve(text);
  if (!resolved)
    return fail(kSaveFolderMissing);
  std::error_code error;
  if (!stdfs::is_directory(*resolved, error))
    return fail(kChooseFolder);
  // A link (or "." and doubled separators) must not lead into a protected folder either.
  if (inside_protected(*resolved, settings))
    return fail(kFolderIsolated);
  // Needs the resolved path: a link in a home folder that leads to /etc shows its target only
  // after resolving.
  if (inside_system_folder(*resolved, settings))
    return fail(kSystemFolderRefused);
  return *resolved;
}

// Cleans a title into a stem: "..a:b.." becomes "a_b". Dropped control characters do not count
// towards the character limit.
std::string sanitize_file_stem(std::string_view text) {
  std::string kept;
  std::size_t characters = 0;
  for (std::size_t position = 0; position < text.size() && characters < kMaxStemCharacters;) {
    const text::DecodedScalar decoded = text::decode_scalar(text, position);
    position += decoded.length;
    if (is_control(decoded.scalar))
      continue;
    std::string piece;
    if (is_replaced(decoded.scalar)) {
      piece = "_";
    } else {
      text::append_utf8(piece, decoded.scalar);
    }
    // Checked before appending, so the byte limit never cuts a UTF-8 sequence in half.
    if (kept.size() + piece.size() > kMaxStemBytes)
      break;
    kept += piece;
    ++characters;
  }
  std::string_view stem = text::trim(kept);
  const std::size_t first = stem.find_first_not_of('.');
  stem = first == std::string_view::npos ? std::string_view() : stem.substr(first);
  // For a stem of dots only, the view is already empty here; find_last_not_of then gives npos, and
  // adding 1 wraps to 0, which keeps it empty.
  stem = stem.substr(0, stem.find_last_not_of('.') + 1);

  // Only the part before the first dot is compared, so "con.txt" gets the prefix as well as "con".
  // An empty stem becomes the prefix alone.
  if (stem.empty() || is_reserved_device_name(stem.substr(0, stem.find('.')))) {
    return std::string(kFallbackStemPrefix) + std::string(stem);
  }
  return std::string(stem);
}

Result<stdfs::path> unique_file_path(const stdfs::path& folder, std::string_view stem,
                                     std::string_view extension) {
  // Nothing is created, so the answer holds only for the moment of the look; a caller that must
  // own the name uses create_unique_file.
  return first_free_name(folder, stem, extension, [](const stdfs::path& candidate) {
    struct stat status {};
    // Only a name the system reports as missing is free; a dangling link or an entry that
    // cannot be examined is not.
    return Result<bool>(::lstat(candidate.c_str(), &status) == 0 || errno != ENOENT);
  });
}

Result<stdfs::path> create_unique_file(const stdfs::path& folder, std::string_view stem,
                                       std::string_view extension) {
  return first_free_name(folder, stem, extension, [](const stdfs::path& candidate) -> Result<bool> {
    // O_EXCL makes the test and the creation one step, so two callers cannot both get the same
    // name. The new file stays behind, empty, under the returned path.
    if (fs::open_file(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666))
      return false;
    // A taken name moves the search to the next number; other errors end it with the system's text
    // attached.
    if (errno == EEXIST)
      return true;
    return fail(std::string(kUniqueFileNotCreated) + errno_text());
  });
}

// Compares text, not components, and resolves nothing; callers that must see through links pass
// the resolved path in a second call.
bool is_development_checkout_path(std::string_view text, const PathPolicySettings& settings) {
  const std::string_view path = without_verbatim_prefix(text);
  return std::any_of(
      settings.protected_prefixes.begin(), settings.protected_prefixes.end(),
      [&](const std::string& prefix) { return !prefix.empty() && path.starts_with(prefix); });
}

// Splits at "/" and drops empty parts, so "//a/../b/" gives "a", "..", "b". Unlike the comparison
// in path_starts_with, "." is kept, and ".." stays visible for the caller to refuse.
std::vector<std::string> normalized_path_components(const stdfs::path& path) {
  const std::string text = path_text(path);
  std::string_view rest = without_verbatim_prefix(text);
  std::vector<std::string> components;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('/'), rest.size());
    if (end > 0)
      components.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return components;
}

Result<stdfs::path> validate_asset_file_path(std::string_view input,
                                             const PathPolicySettings& settings) {
  // The prefix goes first, or the network check below would refuse every path that carries it.
  const std::string_view text = without_verbatim_prefix(input);
  if (is_development_checkout_path(text, settings) || text.size() > kMaxAssetPathBytes ||
      is_network_text(text)) {
    return fail(kAssetPathRefused);
  }
  // Must look before resolving, because realpath removes "..": "/a/../b.mp4" is refused even where
  // it leads to a valid file.
  const auto components = normalized_path_components(stdfs::path(text));
  if (std::find(components.begin(), components.end(), "..") != components.end()) {
    return fail(kAssetPathRefused);
  }
  if (!text.starts_with('/'))
    return fail(kChooseLocalFile);
  const auto resolved = resolve(text);
  if (!resolved)
    return fail(kAssetFileMissing);
  // Catches links that lead into a protected folder.
  if (inside_protected(*resolved, settings))
    return fail(kAssetPathIsolated);
  // Type and extension are those of the resolved file, so a link named "a.mp4" that leads to
  // "a.bin" is refused.
  std::error_code error;
  if (!stdfs::is_regular_file(*resolved, error) || !is_asset_file_name(*resolved)) {
    return fail(kUnsupportedAssetFile);
  }
  if (inside_system_folder(*resolved, settings))
    return fail(kSystemAssetRefused);
  if (is_install_resource(*resolved, settings))
    return fail(kInstallResourceRefused);
  const stdfs::path parent = resolved->parent_path();
  if (parent.empty() || parent == *resolved)
    return fail(kInvalidPath);
  // The folder's own limits apply too: a path within 4096 bytes is still refused when its folder
  // takes more than 1024.
  if (auto folder = validate_save_folder(path_text(parent), settings); !folder) {
    return std::unexpected(folder.error());
  }
  return *resolved;
}

} // namespace kavro::shell
