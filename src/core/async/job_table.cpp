/*
 * Keeps a locked map of running jobs and ties each entry to a guard whose destructor erases it.
 * add() puts the same stop in the entry and in the guard, so a cancel by id reaches the job
 * through its guard's token. When the lock can't be had, add() refuses and the other calls act as
 * if the table were empty.
 */
#include "core/async/job_table.hpp"

#include <utility>

namespace kavro::async {

// The null table left in the moved-from guard keeps its destructor from removing the entry.
JobGuard::JobGuard(JobGuard&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), id_(std::move(other.id_)), stop_(other.stop_) {}

JobGuard::~JobGuard() {
  if (table_ != nullptr)
    table_->remove(id_, stop_);
}

std::expected<JobGuard, JobRefusal> JobTable::add(std::string id, std::string key) {
  auto jobs = jobs_.lock();
  if (!jobs)
    return std::unexpected(JobRefusal::unavailable);
  if (!key.empty()) {
    // The map is ordered by id, so finding a key takes a walk over the entries.
    for (const auto& [running, entry] : **jobs) {
      if (entry.key == key)
        return std::unexpected(JobRefusal::key_running);
    }
  }
  if ((*jobs)->contains(id))
    return std::unexpected(JobRefusal::id_running);
  // With capacity 2, a third job is refused until a guard goes; cancelled jobs still count.
  if (capacity_ != 0 && (*jobs)->size() >= capacity_)
    return std::unexpected(JobRefusal::full);
  StopSource stop;
  (*jobs)->emplace(id, Entry{std::move(key), stop});
  return JobGuard(*this, std::move(id), std::move(stop));
}

bool JobTable::cancel(std::string_view id) {
  auto jobs = jobs_.lock();
  if (!jobs)
    return false;
  const auto found = (*jobs)->find(id);
  if (found == (*jobs)->end())
    return false;
  found->second.stop.request_stop();
  // True again for a repeated cancel, as long as the entry is there.
  return true;
}

void JobTable::cancel_all() {
  auto jobs = jobs_.lock();
  if (!jobs)
    return;
  for (auto& [id, entry] : **jobs)
    entry.stop.request_stop();
}

bool JobTable::contains(std::string_view id) {
  auto jobs = jobs_.lock();
  return jobs && (*jobs)->contains(id);
}

std::size_t JobTable::size() {
  auto jobs = jobs_.lock();
  return jobs ? (*jobs)->size() : 0;
}

void JobTable::remove(const std::string& id, const StopSource& stop) {
  auto jobs = jobs_.lock();
  if (!jobs)
    return;
  // Its own entry only, known by its stop.
  if (const auto found = (*jobs)->find(id); found != (*jobs)->end() && found->second.stop == stop)
    (*jobs)->erase(found);
}

} // namespace kavro::async
