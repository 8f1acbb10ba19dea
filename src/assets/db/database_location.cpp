/*
 * Decides whether the runtime root may hold the asset database and returns the resolved folder for
 * it. The root must be set, absolute and not on a network mount, which is judged from the text of
 * the kernel's mount table. Only then is the asset folder requested, resolved and compared with
 * the resolved root, so a refused root never gets that far. The outcome of the comparison is
 * written to a report before a mismatch is refused.
 */
#include "assets/db/database_location.hpp"

#include "core/fs/file_reading.hpp"
#include "core/fs/is_link.hpp"
#include "core/fs/write_in_place.hpp"
#include "core/json/writer.hpp"
#include "shell/path_components.hpp"
#include "shell/path_policy.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace kavro::assets {
namespace {

namespace stdfs = std::filesystem;

// Type names are compared whole, so each variant needs its own entry, and a type not listed counts
// as local.
constexpr std::array<std::string_view, 9> kNetworkFileSystems = {
    "nfs", "nfs4", "cifs", "smb2", "smb3", "smbfs", "9p", "ceph", "fuse.sshfs"};

// Mount points in the table escape blanks, tabs, new lines and backslashes as octal.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // All three digits must lie inside the field; a shorter or non-octal sequence is kept as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // For "\040" this gives 0*64 + 4*8 + 0 = 32, a blank.
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        // Together with the loop's own step this passes the whole escape, so a decoded backslash
        // cannot begin another one.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The fields are views into `line`, whose text must outlive them. Runs of blanks produce no empty
// fields.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos)
      break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find(' '), line.size());
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return fields;
}

// The nearest existing folder of `path`, resolved, for the mount table look-up.
stdfs::path existing_resolved(const stdfs::path& path) {
  // The walk goes upwards until a folder resolves: if only /data exists, /data/app/new yields
  // /data. Resolving matters because a link may lead onto another mount.
  std::error_code error;
  for (stdfs::path current = path; !current.empty(); current = current.parent_path()) {
    auto resolved = stdfs::canonical(current, error);
    if (!error)
      return resolved;
    // The parent of "/" is "/" itself, so without this test the loop would not end.
    if (current == current.parent_path())
      break;
  }
  return path;
}

std::string read_mount_table() {
  // A table that cannot be read becomes empty text, which matches no mount, and the root then
  // counts as local.
  return fs::read_whole_file("/proc/self/mountinfo").value_or(std::string());
}

void write_path_report(const stdfs::path& root, const stdfs::path& canonical_root,
                       const stdfs::path& canonical_folder, bool matches) {
  json::Value report = json::Value::object();
  report["canonicalAppDataRoot"] = shell::path_text(canonical_root);
  report["canonicalAssetRoot"] = shell::path_text(canonical_folder);
  report["namespaceMatches"] = matches;
  report["requestedAssetRoot"] = shell::path_text(root / kAssetFolderName);
  report["resolvedAppDataRoot"] = shell::path_text(root);
  report["resolvedDatabasePath"] = shell::path_text(canonical_folder / kDatabaseFileName);
  write_database_report(root, kDatabasePathReport, report);
}

} // namespace

// Failures to create the folder or write the file are dropped, so a report that cannot be written
// does not stop the database from opening.
void write_database_report(const stdfs::path& runtime_root, std::string_view relative,
                           const json::Value& report) {
  const stdfs::path file = runtime_root / relative;
  std::error_code ignored;
  stdfs::create_directories(file.parent_path(), ignored);
  (void)fs::write_file_in_place(file, json::write_compact(report));
}

// The longest mount point that contains the path decides. With "/" as ext4 and "/mnt/nas" as nfs4,
// "/mnt/nas/app" matches both, and length 8 beats 1, so the answer is true. Without a match it is
// false.
bool is_on_network_mount(const stdfs::path& path, std::string_view mountinfo) {
  const std::string target = path.lexically_normal().string();
  std::size_t best_length = 0;
  bool best_is_network = false;
  while (!mountinfo.empty()) {
    const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    const std::string_view line = mountinfo.substr(0, end);
    // The bound covers a last line without a new line, where `end + 1` would pass the end of the
    // text.
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    const auto fields = split_blanks(line);
    // The number of optional fields before "-" varies, so the file system type is found relative
    // to this separator, while the mount point has a fixed place.
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || separator == fields.end() || separator + 1 == fields.end())
      continue;
    const std::string mount_point = unescape_mount_field(fields[4]);
    if (!shell::path_starts_with(stdfs::path(target), stdfs::path(mount_point)))
      continue;
    // Later lines of an equal mount point are mounted over the earlier ones.
    if (mount_point.size() >= best_length) {
      best_length = mount_point.size();
      const std::string_view type = *(separator + 1);
      best_is_network = std::find(kNetworkFileSystems.begin(), kNetworkFileSystems.end(), type) !=
                        kNetworkFileSystems.end();
    }
  }
  return best_is_network;
}

bool asset_root_in_namespace(const stdfs::path& asset_folder, const stdfs::path& runtime_root) {
  // The folder must be exactly one level below the root: a deeper folder or a sibling gives a
  // different component list.
  auto expected = shell::normalized_path_components(runtime_root);
  expected.emplace_back(kAssetFolderName);
  return shell::normalized_path_components(asset_folder) == expected;
}

Result<stdfs::path> resolve_asset_database_path(const shell::RuntimeRootSlot& root_slot) {
  auto root = root_slot.root();
  if (!root)
    return fail(shell::kRuntimeDirNotReady);
  const std::string text = shell::path_text(*root);
  // A POSIX path with two leading slashes is still absolute, so that form needs its own test.
  if (!root->is_absolute() || text.starts_with("//") || text.starts_with("\\\\"))
    return fail(kRootNotLocal);
  if (is_on_network_mount(existing_resolved(*root), read_mount_table()))
    return fail(kRootOnNetwork);
  // Tested on the unresolved path, because `canonical` below would replace a link with its target.
  if (fs::is_link(*root / kAssetFolderName))
    return fail(kAssetFolderIsLink);
  auto folder = shell::ensure_runtime_dir(kAssetFolderName, root_slot);
  if (!folder)
    return std::unexpected(folder.error());
  std::error_code error;
  const stdfs::path canonical_folder = stdfs::canonical(*folder, error);
  if (error)
    return fail(kAssetFolderInaccessible);
  // Both sides are resolved before the comparison; a root reached through a link would otherwise
  // never match its own folder.
  const stdfs::path canonical_root = stdfs::canonical(*root, error);
  if (error)
    return fail(kRootInaccessible);
  const bool matches = asset_root_in_namespace(canonical_folder, canonical_root);
  // Written before the refusal, so the report also records the paths of a mismatch.
  write_path_report(*root, canonical_root, canonical_folder, matches);
  if (!matches)
    return fail(kOutsideNamespace);
  return canonical_folder;
}

} // namespace kavro::assets
