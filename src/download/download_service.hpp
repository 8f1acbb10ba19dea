#pragma once

// The downloader as one object: the download state and its running-job table, the resolve cache
// and the pending resolve requests, the request headers of the running jobs, the extractor
// folders that passed their check, the merge gate, the download URL policy, and the job runner
// and link resolver that work on them. The program builds one over its runtime root and path
// rules; a test builds its own over folders of its own and may bring its own runner and
// resolver.

#include "core/async/job_table.hpp"
#include "core/async/semaphore.hpp"
#include "download/extract/link_resolver.hpp"
#include "download/extract/resolve_cache.hpp"
#include "download/jobs/job_control.hpp"
#include "download/jobs/job_runner.hpp"
#include "download/jobs/resolve_requests.hpp"
#include "download/net/url_check.hpp"
#include "download/state/download_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <optional>

namespace kavro::download {

struct DownloadServiceSettings {
  // Where the state file lies and which folders the operator may save into; the runtime root
  // also holds the extractor's homes and the thumbnails.
  DownloadStateFile file;
  // The state file's writer writes there; none: on the default runtime's blocking pool.
  std::optional<boost::asio::any_io_executor> pool;
  DownloadUrlCheck check_url;
  // Where a finished file is queued for the asset library.
  ImportQueue import;
  JobControlSettings control;
  // The limits and knobs of the job runner and of the resolver; the service fills in its own
  // store, request headers, merge gate, cache, extractor folders and runtime root.
  RunnerSettings downloads;
  ResolverSettings resolver;
  // A test's runner and resolver in place of the real ones.
  JobRunner runner;
  LinkResolve resolve;
};

// The program's settings: the download URL policy against the built-in profile, finished files
// to `import`.
DownloadServiceSettings program_download_settings(const shell::RuntimeRootSlot& root_slot,
                                                  const shell::PathPolicySettings& policy,
                                                  ImportQueue import);

class DownloadService {
public:
  explicit DownloadService(DownloadServiceSettings settings);
  DownloadService(const DownloadService&) = delete;
  DownloadService& operator=(const DownloadService&) = delete;

  // The tasks of the started jobs, and the jobs with their settings.
  async::JobTable running_jobs;
  DownloadStateStore store;
  ResolveCache cache;
  async::JobTable pending_resolves{kMaxPendingResolves};
  RequestHeaderRegistry request_headers;
  VerifiedExtractorFolders extractor_folders;
  async::Semaphore merge_gate{1};
  DownloadUrlCheck check_url;
  JobControlSettings control;
  JobRunner runner;
  LinkResolve resolve;
};

} // namespace kavro::download
