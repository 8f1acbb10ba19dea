#pragma once

// The stored records of the downloader: one `Job` per download, the four `DownloadSettings`
// and the `Snapshot` that holds both, which is the content of the state file and the answer of
// the snapshot command. Writers emit every key in declaration order (none as null); readers take
// the object form or the array form of the same fields.

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "download/state/selection.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::download {

namespace job_state {
inline constexpr std::string_view kWaiting = "WAITING";
inline constexpr std::string_view kDownloading = "DOWNLOADING";
inline constexpr std::string_view kMerging = "MERGING";
inline constexpr std::string_view kPaused = "PAUSED";
inline constexpr std::string_view kFailed = "FAILED";
inline constexpr std::string_view kCancelled = "CANCELLED";
inline constexpr std::string_view kCompleted = "COMPLETED";
} // namespace job_state

// WAITING, DOWNLOADING and MERGING.
bool is_active_state(std::string_view state);

namespace job_phase {
inline constexpr std::string_view kVideo = "下载视频";
inline constexpr std::string_view kAudio = "下载音频";
inline constexpr std::string_view kMerge = "正在合并音视频";
} // namespace job_phase

inline constexpr std::size_t kMaxJobs = 200;
inline constexpr std::uint64_t kDefaultMaxConcurrency = 2;

struct Job {
  std::string id;
  std::string url;
  std::string title;
  std::string platform;
  std::string state;
  std::string path;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t speed = 0;
  bool resumeSupported = false;
  std::string createdAt;
  std::optional<std::string> completedAt;
  std::optional<std::string> error;
  std::optional<std::string> etag;
  std::optional<std::string> modified;
  bool hls = false;
  std::optional<std::string> audioUrl;
  std::optional<std::string> overwriteOriginal;
  std::optional<json::Value> mediaInfo;
  std::optional<std::string> quality;
  std::optional<std::string> thumbnailCache;
  std::optional<Selection> source;
  std::optional<std::string> phase;

  // The first thirteen fields are required in the array form; `total`, `completedAt` and
  // `error` may be left out of the object form.
  static constexpr auto json_record = json::record(
      "struct Job", json::field("id", &Job::id), json::field("url", &Job::url),
      json::field("title", &Job::title), json::field("platform", &Job::platform),
      json::field("state", &Job::state), json::field("path", &Job::path),
      json::field("bytes", &Job::bytes), json::field("total", &Job::total),
      json::field("speed", &Job::speed), json::field("resumeSupported", &Job::resumeSupported),
      json::field("createdAt", &Job::createdAt), json::field("completedAt", &Job::completedAt),
      json::field("error", &Job::error), json::optional_field("etag", &Job::etag),
      json::optional_field("modified", &Job::modified), json::optional_field("hls", &Job::hls),
      json::optional_field("audioUrl", &Job::audioUrl),
      json::optional_field("overwriteOriginal", &Job::overwriteOriginal),
      json::optional_field("mediaInfo", &Job::mediaInfo),
      json::optional_field("quality", &Job::quality),
      json::optional_field("thumbnailCache", &Job::thumbnailCache),
      json::optional_field("source", &Job::source), json::optional_field("phase", &Job::phase));

  friend bool operator==(const Job&, const Job&) = default;
};

struct DownloadSettings {
  std::string folder;
  bool rememberUrl = false;
  std::uint64_t maxConcurrency = kDefaultMaxConcurrency;
  bool noticeSeen = false;

  static constexpr auto json_record =
      json::record("struct DownloadSettings", json::field("folder", &DownloadSettings::folder),
                   json::field("rememberUrl", &DownloadSettings::rememberUrl),
                   json::field("maxConcurrency", &DownloadSettings::maxConcurrency),
                   json::field("noticeSeen", &DownloadSettings::noticeSeen));

  friend bool operator==(const DownloadSettings&, const DownloadSettings&) = default;
};

struct Snapshot {
  DownloadSettings settings;
  std::vector<Job> jobs;

  static constexpr auto json_record =
      json::record("struct Snapshot", json::field("settings", &Snapshot::settings),
                   json::field("jobs", &Snapshot::jobs));

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The state file's form: two-space indentation, no final line break.
std::string write_snapshot_pretty(const Snapshot& snapshot);
// The snapshot answer's form: no white space at all.
std::string write_snapshot_compact(const Snapshot& snapshot);
// One Snapshot, surrounded by nothing but white space; the reader's own message on failure.
Result<Snapshot> read_snapshot(std::string_view text);

// The job with exactly this id, or nullptr.
Job* find_job(Snapshot& snapshot, std::string_view id);

} // namespace kavro::download
