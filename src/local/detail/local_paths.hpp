#pragma once

// The packaged adb and scrcpy server of a local context, asked again at every use as the local
// device session does.

#include "core/result.hpp"
#include "local/local_context.hpp"

#include <filesystem>

namespace kavro::local {

Result<std::filesystem::path> local_adb_path(const LocalContext& local);
Result<std::filesystem::path> local_scrcpy_server_path(const LocalContext& local);

struct LocalToolFiles {
  std::filesystem::path adb;
  std::filesystem::path scrcpy_server;
};

// Both, asked in this order; the first failure's text unchanged.
Result<LocalToolFiles> local_tool_files(const LocalContext& local);

} // namespace kavro::local
