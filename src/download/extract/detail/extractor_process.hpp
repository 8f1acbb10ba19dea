#pragma once

// The packaged link extractor: a Python runtime with the engine and two entry scripts in
// vendor/media-extractor beside the executable. Before its first run in a program start the
// folder is checked file by file against the manifest built into the program; a run is one child
// with one JSON request on its standard input and one JSON reply on its standard output, within
// a time limit and a size limit. The child starts from an environment that cannot point the
// runtime at other code (no PYTHONPATH or PYTHONHOME) and with a home of its own, empty and
// private, so nothing the user keeps in theirs (engine plugins, configuration) is loaded.

#include "core/json/value.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/process/command.hpp"
#include "core/result.hpp"
#include "download/extract/extractor_manifest.hpp"
#include "shell/runtime_root.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kavro::download {

inline constexpr std::string_view kExtractScript = "kavro_extract.py";
inline constexpr std::string_view kPublicScript = "kavro_public.py";

inline constexpr std::string_view kEngineNotInstalled = "RESOLVE_FAILED: 本地解析引擎未安装";
inline constexpr std::string_view kEngineFileMissing = "RESOLVE_FAILED: 解析引擎资源缺失";
inline constexpr std::string_view kEngineTampered = "RESOLVE_FAILED: 解析引擎完整性校验失败";
inline constexpr std::string_view kEngineNotStarted = "RESOLVE_FAILED: 本地解析引擎无法启动";
inline constexpr std::string_view kExtractorTimedOut = "NETWORK_ERROR: 解析超时";

// The folders that passed the file check in this program start, one set per download service;
// entries are only added.
using VerifiedExtractorFolders = Poisonable<std::set<std::filesystem::path>>;

struct ExtractorSettings {
  // The folder of the running executable; none: the one /proc/self/exe lies in.
  std::optional<std::filesystem::path> program_folder;
  std::string_view manifest = built_in_extractor_manifest();
  // The service's.
  VerifiedExtractorFolders* verified = nullptr;
  std::chrono::milliseconds time_limit{120'000};
  // The program's own cloud service, never a target of the engine; none: the built-in profile's.
  std::optional<std::string> cloud_server_url;
  // Where the child's private home is made, under the runtime root's download folder.
  const shell::RuntimeRootSlot* root_slot = nullptr;
  // The child's nice value: below the program's own work, as every background child runs.
  int niceness = process::kBelowNormalPriority;
};

// vendor/media-extractor in the program's folder, once every file the manifest lists matches
// its digest; blocking. A folder that passed is not read again.
Result<std::filesystem::path> verify_extractor_files(const ExtractorSettings& settings);

// The reply's `result` of one run of `script` for `url`, or one text. Dropping the await kills
// the child.
boost::asio::awaitable<Result<json::Value>>
run_media_extractor(std::string url, std::string_view script, const ExtractorSettings& settings);

} // namespace kavro::download
