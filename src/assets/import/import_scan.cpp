/*
 * Turns chosen paths into one answer array in two phases. Scan sorts the paths it reaches into
 * error entries and files to import, expanding folders through walk and take_item; only then does
 * scan_manual_import hand the collected files to import_asset_file one by one. Refusals therefore
 * precede import results instead of following the order given. One Scan serves the whole call, so
 * its item count and its result run across the given paths.
 */
#include "assets/import/import_scan.hpp"

#include "assets/db/asset.hpp"
#include "assets/import/import_file.hpp"
#include "core/fs/folder_listing.hpp"
#include "core/fs/path_from_text.hpp"
#include "shell/path_components.hpp"

#include <sys/stat.h>

namespace kavro::assets {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kVerbatimPrefix = "\\\\?\\";

json::Value error_entry(std::string_view path, std::string_view error) {
  json::Value entry = json::Value::object();
  entry["error"] = std::string(error);
  entry["path"] = std::string(path);
  return entry;
}

json::Value limit_entry() {
  json::Value entry = json::Value::object();
  entry["error"] = std::string(kScanLimitReached);
  return entry;
}

class Scan {
public:
  Scan(const shell::PathPolicySettings& policy, const ScanLimits& limits)
      : policy_(policy), limits_(limits) {}

  // False once the scan reached its limit: nothing more is looked at.
  bool add_given(const std::string& passed) {
    std::string_view stripped = passed;
    // The prefix goes before the checks below, which would otherwise refuse it for its two leading
    // backslashes: \\?\/srv/a.mp4 is judged as /srv/a.mp4. Entries still show the path as given.
    if (stripped.size() >= kVerbatimPrefix.size() && stripped.starts_with(kVerbatimPrefix))
      stripped.remove_prefix(kVerbatimPrefix.size());
    // Only absolute local paths pass. The test for // is needed because such a path also begins
    // with a single slash and would satisfy the last condition.
    if (shell::is_development_checkout_path(stripped, policy_) || stripped.starts_with("\\\\") ||
        stripped.starts_with("//") || !stripped.starts_with('/')) {
      result_.entries.push_back(error_entry(passed, kChooseUnprotectedLocalMedia));
      return true;
    }
    const auto path = fs::path_from_text(stripped);
    // lstat describes the link itself; stat would follow it and the link test below would never
    // match.
    struct stat status {};
    if (!path || ::lstat(path->c_str(), &status) != 0) {
      result_.entries.push_back(error_entry(passed, kPathInaccessible));
      return true;
    }
    if (S_ISLNK(status.st_mode)) {
      result_.entries.push_back(error_entry(passed, kLinkNotImported));
      return true;
    }
    // A file's type is left to the import, which refuses what it cannot take.
    if (!S_ISDIR(status.st_mode)) {
      result_.files.push_back(passed);
      return true;
    }
    auto folder = shell::validate_save_folder(stripped, policy_);
    if (!folder) {
      result_.entries.push_back(error_entry(passed, folder.error().message));
      return true;
    }
    return walk(*folder);
  }

  ImportCollection take() { return std::move(result_); }

private:
  // A folder is listed completely before any of its subfolders; of the subfolders met, the one
  // met last is listed first. The stack keeps the depth of the tree off the call stack.
  bool walk(const stdfs::path& root) {
    std::vector<stdfs::path> stack{root};
    while (!stack.empty()) {
      // Moved out before the pop, as take_item may push to the stack while this folder is still in
      // use.
      const stdfs::path folder = std::move(stack.back());
      stack.pop_back();
      fs::FolderListing listing(folder);
      if (!listing) {
        result_.entries.push_back(error_entry(shell::path_text(folder), kFolderUnreadable));
        continue;
      }
      while (const auto item = listing.next()) {
        // The counter rises before the comparison: with a limit of 100000 the 100001st item ends
        // the scan. Files given directly count towards the second limit but are not stopped by it;
        // once it is reached, the next folder item ends the scan, whatever its type.
        if (++listed_ > limits_.listed_items || result_.files.size() >= limits_.files) {
          result_.entries.push_back(limit_entry());
          return false;
        }
        take_item(item->type, folder / item->name, stack);
      }
    }
    return true;
  }

  // Items met in a folder are passed over silently where a path given directly would get an entry:
  // protected paths, links and files whose name maps to no asset kind.
  void take_item(fs::EntryType type, const stdfs::path& path, std::vector<stdfs::path>& stack) {
    const std::string text = shell::path_text(path);
    if (shell::is_development_checkout_path(text, policy_))
      return;
    switch (type) {
    case fs::EntryType::folder:
      stack.push_back(path);
      return;
    case fs::EntryType::other:
      if (asset_kind_for_path(text))
        result_.files.push_back(text);
      return;
    case fs::EntryType::link:
    case fs::EntryType::unknown:
      return;
    }
  }

  const shell::PathPolicySettings& policy_;
  const ScanLimits& limits_;
  std::size_t listed_ = 0;
  ImportCollection result_;
};

} // namespace

ImportCollection collect_manual_import(const std::vector<std::string>& paths,
                                       const shell::PathPolicySettings& policy,
                                       const ScanLimits& limits) {
  Scan scan(policy, limits);
  for (const std::string& path : paths) {
    // A false answer means a limit was hit; the remaining paths get neither an entry nor an
    // import.
    if (!scan.add_given(path))
      break;
  }
  return scan.take();
}

json::Value scan_manual_import(const AssetLibrarySettings& settings, AssetDbConnection& database,
                               MetadataJobs& metadata, const std::vector<std::string>& paths,
                               bool force, const ScanLimits& limits) {
  ImportCollection collected = collect_manual_import(paths, *settings.path_policy, limits);
  json::Value answer = std::move(collected.entries);
  for (const std::string& file : collected.files) {
    auto imported = import_asset_file(settings, database, metadata, file, kSourceManualImport,
                                      std::nullopt, force);
    answer.push_back(imported ? std::move(*imported) : error_entry(file, imported.error().message));
  }
  return answer;
}

} // namespace kavro::assets
