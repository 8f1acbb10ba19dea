#pragma once

// The process-wide bound on short adb commands: at most N at once in the whole program, at most
// S at once for the phones of one shard, and one at a time per phone. Permits are always taken
// global first, then shard, then phone, so the broker cannot deadlock; every semaphore is fair.

#include "adb/adb_error.hpp"
#include "core/async/mutex.hpp"
#include "core/async/semaphore.hpp"

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavro::adb {

inline constexpr std::string_view kMaxCommandsVariable = "ZELT_ADB_MAX_COMMANDS";
inline constexpr std::size_t kDefaultMaxCommands = 64;
inline constexpr std::size_t kMinMaxCommands = 4;
inline constexpr std::size_t kMaxMaxCommands = 96;
inline constexpr std::size_t kShardCount = 4;

// N from the variable's value: an unsigned decimal (an optional "+", then digits only) from 4 to
// 96; anything else, and no value at all, gives 64.
[[nodiscard]] std::size_t max_commands_from(std::optional<std::string_view> value);
// S: 4 below N = 20, else N / 4.
[[nodiscard]] std::size_t shard_permits_for(std::size_t max_commands);
// SipHash-1-3 under the zero key of the serial's bytes and one 0xFF byte, modulo the shards.
[[nodiscard]] std::size_t shard_of(std::string_view serial);

// The permits one command holds; dropping the slot returns all of them.
class AdbSlot {
public:
  AdbSlot() = default;

private:
  friend class AdbCommandBroker;
  // Members are destroyed in reverse order: the phone's permit goes back first.
  async::SemaphorePermit global_;
  async::SemaphorePermit shard_;
  std::shared_ptr<async::Semaphore> device_semaphore_;
  async::SemaphorePermit device_;
};

class AdbCommandBroker {
public:
  explicit AdbCommandBroker(std::size_t max_commands);
  AdbCommandBroker(const AdbCommandBroker&) = delete;
  AdbCommandBroker& operator=(const AdbCommandBroker&) = delete;

  [[nodiscard]] std::size_t max_commands() const { return max_commands_; }
  [[nodiscard]] std::size_t shard_permits() const { return shard_permits_; }

  // One global permit; with a serial also its shard's permit and its phone's. Waits as long as
  // needed; `BrokerUnavailable` (with every permit taken so far returned) when a semaphore is
  // closed.
  boost::asio::awaitable<AdbResult<AdbSlot>> acquire(std::optional<std::string_view> serial);

  // Closes every semaphore: waiters and later acquisitions fail (held slots stay valid).
  void close();

  // How many acquisitions are queued behind the phone's own permit: what a caller sees as the
  // phone's backlog, and how a test knows a command is waiting rather than guessing with a sleep.
  boost::asio::awaitable<std::size_t> waiting_for(std::string_view serial);

private:
  boost::asio::awaitable<std::shared_ptr<async::Semaphore>>
  device_semaphore(std::string_view serial);

  std::size_t max_commands_;
  std::size_t shard_permits_;
  async::Semaphore global_;
  std::array<std::unique_ptr<async::Semaphore>, kShardCount> shards_;
  async::Mutex devices_lock_;
  std::unordered_map<std::string, std::shared_ptr<async::Semaphore>> devices_;
};

} // namespace kavro::adb
