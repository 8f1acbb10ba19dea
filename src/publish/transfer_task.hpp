#pragma once

// The `TransferTask` record (one copy of one asset to one phone, a JSON document in
// `transfer_tasks`), its status words, and the two objects that tie the queue to its running
// jobs: the registry of cancel flags and the semaphore of transfer permits.

#include "core/async/notify.hpp"
#include "core/async/semaphore.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <memory>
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

// The stop request of one job. Setting it wakes the job's watch at once, so a waiting job costs
// nothing while it waits (no polling), however many wait.
class CancelFlag {
public:
  void set() {
    set_.store(true);
    // A stored permit covers a watch that has looked at the flag but not begun to wait yet.
    woken_.notify_one();
  }
  [[nodiscard]] bool is_set() const { return set_.load(); }
  // Ends once the flag is set.
  boost::asio::awaitable<void> wait() {
    while (!is_set())
      co_await woken_.notified();
  }

private:
  std::atomic<bool> set_{false};
  async::Notify woken_;
};

// The cancel flags of the running and waiting jobs, by transfer id. Held only to insert, look up
// or remove one entry.
class TransferJobRegistry {
public:
  // Replaces (and drops) an entry already under the id.
  Status register_job(const std::string& id, std::shared_ptr<CancelFlag> flag);
  // False when the id has no entry.
  Result<bool> cancel(const std::string& id);
  // Leaves the registry untouched when its lock is poisoned.
  void remove(const std::string& id);
  [[nodiscard]] Result<std::size_t> size();

private:
  Poisonable<std::map<std::string, std::shared_ptr<CancelFlag>, std::less<>>> jobs_;
};

} // namespace kavro::publish
