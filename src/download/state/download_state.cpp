#include "download/state/download_state.hpp"

#include "core/fs/atomic_save.hpp"
#include "core/uuid.hpp"
#include "download/state/part_files.hpp"

namespace kavro::download {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kVerbatimPrefix = "\\\\?\\";

// A verbatim drive path ("\\?\C:...") reads as its plain drive path; a verbatim network path
// keeps its prefix, which the save-location policy then refuses.
std::string_view without_verbatim_drive_prefix(std::string_view text) {
  if (text.size() >= 6 && text.starts_with(kVerbatimPrefix) && text[5] == ':')
    return text.substr(kVerbatimPrefix.size());
  return text;
}

// A plain single-stream download whose link is known keeps its partial file and its bytes.
bool can_resume_from_part_file(const Job& job) {
  return job.resumeSupported && !job.url.empty() && !job.source && !job.hls && !job.audioUrl;
}

void recover_job(Job& job, const shell::PathPolicySettings& policy) {
  if (is_active_state(job.state)) {
    job.state = job_state::kPaused;
    job.speed = 0;
    job.phase.reset();
  } else if (job.state != job_state::kFailed && job.state != job_state::kCancelled) {
    return;
  }
  if (can_resume_from_part_file(job))
    return;
  // Files are only ever removed from a checked save folder, under a name made from a real id.
  if (!Uuid::parse(job.id))
    return;
  const stdfs::path folder = stdfs::path(job.path).parent_path();
  if (folder.empty())
    return;
  const auto checked = check_download_folder(folder.string(), policy);
  if (!checked)
    return;
  remove_part_files(*checked, job.id);
  job.bytes = 0;
}

} // namespace

Result<Snapshot> load_download_state(const DownloadStateFile& file) {
  const auto folder = shell::ensure_runtime_dir(kStateFolder, *file.root_slot);
  if (!folder)
    return fail(folder.error());
  const stdfs::path target = *folder / kStateFileName;
  const auto bytes = fs::read_store_file(target);
  if (!bytes)
    return fail(bytes.error());
  if (!*bytes)
    return Snapshot{};
  return json::or_sentence(read_snapshot(**bytes), kStateDamaged);
}

Status save_download_state(const Snapshot& snapshot, const DownloadStateFile& file) {
  const auto folder = shell::ensure_runtime_dir(kStateFolder, *file.root_slot);
  if (!folder)
    return fail(folder.error());
  std::string bytes;
  try {
    bytes = write_snapshot_pretty(snapshot);
  } catch (const std::exception&) {
    return fail(kStateNotWritten);
  }
  return fs::save_file_atomically(*folder / kStateFileName, bytes);
}

void store_download_state(DownloadState& state) {
  if (!state.snapshot || state.writer == nullptr)
    return;
  Snapshot copy = *state.snapshot;
  if (!copy.settings.rememberUrl) {
    for (Job& job : copy.jobs) {
      job.url.clear();
      job.audioUrl.reset();
      job.source.reset();
    }
  }
  state.handed_over = state.writer->submit(std::move(copy));
}

Result<std::string> check_download_folder(std::string_view folder,
                                          const shell::PathPolicySettings& policy) {
  const auto checked = shell::validate_save_folder(without_verbatim_drive_prefix(folder), policy);
  if (!checked)
    return fail(checked.error());
  return std::string(without_verbatim_drive_prefix(checked->string()));
}

Status install_download_snapshot(DownloadState& state, const DownloadStateFile& file) {
  auto loaded = load_download_state(file);
  if (!loaded)
    return fail(loaded.error());
  DownloadSettings& settings = loaded->settings;
  if (settings.maxConcurrency == 0)
    settings.maxConcurrency = 1;
  if (settings.maxConcurrency > kDefaultMaxConcurrency)
    settings.maxConcurrency = kDefaultMaxConcurrency;
  for (Job& job : loaded->jobs)
    recover_job(job, *file.policy);
  state.snapshot = std::move(*loaded);
  state.active_downloads = 0;
  state.file = file;
  return {};
}

DownloadStateStore::DownloadStateStore(DownloadStateFile file, async::JobTable& running_jobs,
                                       std::optional<boost::asio::any_io_executor> pool)
    : file_(file), running_jobs_(running_jobs),
      writer_([file](const Snapshot& snapshot) { return save_download_state(snapshot, file); },
              std::move(pool)) {}

void DownloadStateStore::release_download_slot() {
  auto guard = state_.lock();
  if (!guard)
    return;
  DownloadState& state = **guard;
  if (!state.snapshot) {
    static_cast<void>(install_download_snapshot(state, file_));
    return;
  }
  if (state.active_downloads > 0)
    --state.active_downloads;
  released_.send({});
}

} // namespace kavro::download
