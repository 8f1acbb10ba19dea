#pragma once

// The `TransferTask` record (one copy of one asset to one phone, a JSON document in
// `transfer_tasks`), its status words, and the two objects that tie the queue to its running
// jobs: the registry of their stops and the semaphore of transfer permits.

#include "core/async/semaphore.hpp"
#include "core/async/stop.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace kavro::publish {

inline constexpr std::string_view kTransferWaiting = "WAITING";
inline constexpr std::string_view kTransferTransferring = "TRANSFERRING";
inline constexpr std::string_view kTransferSuccess = "SUCCESS";
inline constexpr std::string_view kTransferFailed = "FAILED";
inline constexpr std::string_view kTransferCancelled = "CANCELLED";
inline constexpr std::string_view kTransferInterrupted = "INTERRUPTED";

// At most this many transfers copy at once across the program.
inline constexpr std::size_t kTransferPermits = 2;

// The stops of the running and waiting jobs, by transfer id. Held only to insert, look up or
// remove one entry.
class TransferJobRegistry {
public:
  // Replaces (and drops) an entry already under the id.
  Status register_job(const std::string& id, async::StopSource stop);
  // Requests the job's stop, which wakes it at once; false when the id has no entry.
  Result<bool> cancel(const std::string& id);
  // Leaves the registry untouched when its lock is poisoned.
  void remove(const std::string& id);
  [[nodiscard]] Result<std::size_t> size();

private:
  Poisonable<std::map<std::string, async::StopSource, std::less<>>> jobs_;
};

} // namespace kavro::publish
