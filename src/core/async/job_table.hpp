#pragma once

// Jobs running in this process by id, each with the stop that a cancel requests: the one table
// behind every "cancel the running job of this id" (video, image and voice-over jobs, metadata
// work, link resolutions, downloads). A table is a member of its subsystem's context and
// outlives every guard it gives.
//
//   auto job = context.jobs.add(id);
//   if (!job) return fail(refusal_text(job.error()));
//   co_await work(job->stop_token());   // the guard's end removes the entry, however work ends
//
// The table's lock guards only its map and is never held across a wait or a caller's code.

#include "core/async/stop.hpp"
#include "core/poisonable_mutex.hpp"

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace kavro::async {

enum class JobRefusal {
  // A running job already has that key (the one scene a video job works on). Told before a
  // running id: a resubmitted scene is refused for its scene, whatever id it comes with.
  key_running,
  // A running job already has that id.
  id_running,
  // The table holds its capacity of jobs.
  full,
  // A holder of the table's lock failed while it held it.
  unavailable,
};

class JobTable;

// A registered job. Dropping it, however the job ends, removes its own entry and no other: a job
// registered under the same id after this one's entry went keeps its entry.
class JobGuard {
public:
  JobGuard(JobGuard&& other) noexcept;
  JobGuard& operator=(JobGuard&&) = delete;
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;
  ~JobGuard();

  [[nodiscard]] const std::string& id() const { return id_; }
  // What the job's waits watch; requested by a cancel and never taken back.
  [[nodiscard]] StopToken stop_token() const { return stop_.token(); }
  [[nodiscard]] bool cancelled() const { return stop_.stop_requested(); }

private:
  friend class JobTable;
  JobGuard(JobTable& table, std::string id, StopSource stop)
      : table_(&table), id_(std::move(id)), stop_(std::move(stop)) {}

  JobTable* table_;
  std::string id_;
  StopSource stop_;
};

class JobTable {
public:
  // At most `capacity` jobs at once; 0 sets no limit.
  explicit JobTable(std::size_t capacity = 0) : capacity_(capacity) {}
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  // Registers a job under `id` with a stop of its own. A `key` that is not empty is a second
  // name that no two running jobs share. Refusals are checked in the order of `JobRefusal`: the
  // key, then the id, then the capacity (an unusable table refuses everything first).
  std::expected<JobGuard, JobRefusal> add(std::string id, std::string key = {});
  // True when a job of that id runs; its stop is now requested. The entry stays until the
  // job's guard goes.
  bool cancel(std::string_view id);
  // Requests the stop of every running job.
  void cancel_all();
  [[nodiscard]] bool contains(std::string_view id);
  [[nodiscard]] std::size_t size();

private:
  friend class JobGuard;
  struct Entry {
    std::string key;
    StopSource stop;
  };
  void remove(const std::string& id, const StopSource& stop);

  std::size_t capacity_;
  Poisonable<std::map<std::string, Entry, std::less<>>> jobs_;
};

} // namespace kavro::async
