#include "local/detail/local_paths.hpp"

#include "adb/packaged_endpoint.hpp"
#include "mirror/server_file.hpp"

namespace kavro::local {

LocalToolPaths& local_tool_paths() {
  static LocalToolPaths paths{[] { return adb::packaged_adb_path(); },
                              [] { return mirror::packaged_scrcpy_server_path(); }};
  return paths;
}

Result<std::filesystem::path> local_adb_path() {
  return local_tool_paths().adb();
}

Result<std::filesystem::path> local_scrcpy_server_path() {
  return local_tool_paths().scrcpy_server();
}

Result<LocalToolFiles> local_tool_files() {
  auto adb_path = local_adb_path();
  if (!adb_path)
    return fail(std::move(adb_path.error()));
  auto server_path = local_scrcpy_server_path();
  if (!server_path)
    return fail(std::move(server_path.error()));
  return LocalToolFiles{std::move(*adb_path), std::move(*server_path)};
}

} // namespace kavro::local
