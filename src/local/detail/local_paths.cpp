/*
 * Takes the adb and scrcpy server paths from the context's tool paths and stores neither.
 */
#include "local/detail/local_paths.hpp"

namespace kavro::local {

Result<std::filesystem::path> local_adb_path(const LocalContext& local) {
  return local.tool_paths().adb();
}

Result<std::filesystem::path> local_scrcpy_server_path(const LocalContext& local) {
  return local.tool_paths().scrcpy_server();
}

Result<LocalToolFiles> local_tool_files(const LocalContext& local) {
  auto adb_path = local_adb_path(local);
  // When adb cannot be found the server is not looked up, so with both missing the caller sees
  // adb's error.
  if (!adb_path)
    return fail(std::move(adb_path.error()));
  auto server_path = local_scrcpy_server_path(local);
  if (!server_path)
    return fail(std::move(server_path.error()));
  return LocalToolFiles{std::move(*adb_path), std::move(*server_path)};
}

} // namespace kavro::local
