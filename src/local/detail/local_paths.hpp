#pragma once

// Where the local device session finds the packaged adb and scrcpy server, asked again at every
// use as the Parts of the session do. Tests point the server file at their own copy.

#include "core/result.hpp"

#include <filesystem>
#include <functional>

namespace kavro::local {

struct LocalToolPaths {
  std::function<Result<std::filesystem::path>()> adb;
  std::function<Result<std::filesystem::path>()> scrcpy_server;
};

// The process's: the packaged endpoint's adb and the packaged scrcpy server file.
LocalToolPaths& local_tool_paths();

Result<std::filesystem::path> local_adb_path();
Result<std::filesystem::path> local_scrcpy_server_path();

struct LocalToolFiles {
  std::filesystem::path adb;
  std::filesystem::path scrcpy_server;
};

// Both, asked in this order; the first failure's text unchanged.
Result<LocalToolFiles> local_tool_files();

} // namespace kavro::local
