/*
 * Converts the download snapshot to and from JSON through the record descriptions its structs
 * carry, and answers whether a state counts as active and which job has an id.
 */
#include "download/state/job.hpp"

#include "core/json/writer.hpp"

namespace kavro::download {

bool is_active_state(std::string_view state) {
  return state == job_state::kWaiting || state == job_state::kDownloading ||
         state == job_state::kMerging;
}

std::string write_snapshot_pretty(const Snapshot& snapshot) {
  return json::write_record(snapshot, json::WriteOptions{.layout = json::Layout::pretty});
}

std::string write_snapshot_compact(const Snapshot& snapshot) {
  return json::write_record(snapshot);
}

Result<Snapshot> read_snapshot(std::string_view text) {
  return json::read_record<Snapshot>(text);
}

// The pointer goes into `snapshot.jobs`, so adding or removing jobs can invalidate it.
Job* find_job(Snapshot& snapshot, std::string_view id) {
  for (Job& job : snapshot.jobs) {
    if (job.id == id)
      return &job;
  }
  return nullptr;
}

} // namespace kavro::download
