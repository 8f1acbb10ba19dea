/*
 * Looks up the packaged adb and scrcpy server through one process-wide pair of functions, called
 * anew for each request.
 */
#include "local/local_paths.hpp"

#include "adb/packaged_endpoint.hpp"
#include "mirror/server_file.hpp"

namespace kavro::local {

// Returned by mutable reference: a function replaced here serves all later lookups.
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

} // namespace kavro::local
