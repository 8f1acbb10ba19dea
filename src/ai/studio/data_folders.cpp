/*
 * Resolves the data folders from the runtime root slot, keeping no path between calls.
 */
#include "ai/studio/data_folders.hpp"

#include <string>
#include <system_error>

namespace kavro::ai {

Result<std::filesystem::path> app_data_root(const shell::RuntimeRootSlot& root_slot) {
  return root_slot.root();
}

Result<std::filesystem::path> projects_root_dir(const shell::RuntimeRootSlot& root_slot) {
  auto root = app_data_root(root_slot);
  if (!root)
    return root;
  const std::filesystem::path folder = *root / kProjectsFolder;
  std::error_code error;
  // A folder that already exists is no error, so repeated calls succeed; real failures arrive in
  // `error` instead of being thrown.
  std::filesystem::create_directories(folder, error);
  if (error)
    return fail(std::string(kProjectsFolderNotCreated) + error.message());
  return folder;
}

} // namespace kavro::ai
