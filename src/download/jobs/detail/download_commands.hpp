#pragma once

// The download commands of the front end: resolve and its cancel, start, control, open, clear,
// settings, snapshot and the name test. What they work on is held by a `DownloadService`: the
// download state, the resolve cache, the download URL policy, the resolver with its network and
// extractor, the resolve requests and the job runner, which the network side supplies (the
// program's) or a test does.

#include "core/result.hpp"
#include "download/extract/link_resolver.hpp"
#include "download/extract/resolve_cache.hpp"
#include "download/jobs/detail/job_control.hpp"
#include "download/jobs/detail/resolve_requests.hpp"
#include "download/net/url_check.hpp"
#include "download/state/download_state.hpp"
#include "shell/commands/command_registry.hpp"

#include <string_view>

namespace kavro::download {

inline constexpr std::string_view kFileNotFinished = "文件尚未完成";
inline constexpr std::string_view kLocalFileGone = "本地文件已移动或删除";
inline constexpr std::string_view kCannotOpenType = "不能打开该类型文件";
inline constexpr std::string_view kCannotOpenFile = "无法打开本地文件";
inline constexpr std::string_view kStartFailed = "DOWNLOAD_FAILED: 无法创建下载任务";

struct DownloadService {
  DownloadStateStore* store = &download_state_store();
  ResolveCache* cache = &resolve_cache();
  DownloadUrlCheck check_url;
  JobRunner runner;
  JobControlSettings control;
  ResolverSettings resolver;
  ResolveRequestSettings resolve_requests;
  // None: `resolve_media_link` with `resolver`.
  LinkResolve resolve;
};

// Registers the nine commands; the service is copied and shared by them.
[[nodiscard]] Status register_download_commands(shell::CommandRegistry& registry,
                                                DownloadService service);

} // namespace kavro::download
