/*
 * Limits how many adb commands run at once, on three levels: overall, per shard of serials, and
 * one per phone. acquire takes the permits in that fixed order and gathers them in an AdbSlot,
 * while a command without a serial takes only the overall one. The map of phone semaphores is
 * shared by all callers and is touched only under devices_lock_.
 */
#include "adb/broker.hpp"

#include "adb/detail/siphash.hpp"
#include "core/text/utf8.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace kavro::adb {

// An unusable value gives the default and is never clamped to the nearest limit. from_chars takes
// no plus sign, so one is removed first: "+12" reads as 12, but "++12" fails.
std::size_t max_commands_from(std::optional<std::string_view> value) {
  if (!value || !text::is_valid_utf8(*value))
    return kDefaultMaxCommands;
  std::string_view digits = *value;
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  if (digits.empty())
    return kDefaultMaxCommands;
  std::uint64_t parsed = 0;
  const auto* end = digits.data() + digits.size();
  const auto result = std::from_chars(digits.data(), end, parsed);
  // The end check refuses trailing text: "12x" parses as 12 but stops before the "x".
  if (result.ec != std::errc{} || result.ptr != end)
    return kDefaultMaxCommands;
  if (parsed < kMinMaxCommands || parsed > kMaxMaxCommands)
    return kDefaultMaxCommands;
  return static_cast<std::size_t>(parsed);
}

std::size_t shard_permits_for(std::size_t max_commands) {
  // 19 still gives 4 permits, and from 20 on the division drops its remainder. A shard may have
  // more permits than a very small overall limit, which then decides.
  return max_commands < 20 ? 4 : max_commands / kShardCount;
}

std::size_t shard_of(std::string_view serial) {
  // The key is the same on every call, so a serial always lands in the same shard.
  std::vector<std::uint8_t> bytes(serial.begin(), serial.end());
  bytes.push_back(0xFF); // how a text is fed to the hasher: its bytes, then a terminator
  return static_cast<std::size_t>(siphash13(SipKey{}, bytes) % kShardCount);
}

AdbCommandBroker::AdbCommandBroker(std::size_t max_commands)
    : max_commands_(max_commands), shard_permits_(shard_permits_for(max_commands)),
      global_(max_commands) {
  for (auto& shard : shards_)
    shard = std::make_unique<async::Semaphore>(shard_permits_);
}

boost::asio::awaitable<std::shared_ptr<async::Semaphore>>
AdbCommandBroker::device_semaphore(std::string_view serial) {
  auto guard = co_await devices_lock_.lock();
  // Indexing inserts an empty pointer for a new serial, filled while the lock is still held, so
  // two commands for one phone cannot create separate semaphores.
  auto& semaphore = devices_[std::string(serial)];
  if (!semaphore)
    semaphore = std::make_shared<async::Semaphore>(1);
  co_return semaphore;
}

boost::asio::awaitable<AdbResult<AdbSlot>>
AdbCommandBroker::acquire(std::optional<std::string_view> serial) {
  AdbSlot slot;
  auto global = co_await global_.acquire();
  if (!global)
    co_return fail(AdbError::broker_unavailable());
  slot.global_ = std::move(*global);
  if (!serial)
    co_return slot;

  auto shard = co_await shards_[shard_of(*serial)]->acquire();
  if (!shard)
    co_return fail(AdbError::broker_unavailable());
  slot.shard_ = std::move(*shard);

  // The slot keeps its own share of the semaphore whose permit it is about to hold. While waiting
  // for a busy phone, the command already holds its overall and shard permits.
  slot.device_semaphore_ = co_await device_semaphore(*serial);
  auto device = co_await slot.device_semaphore_->acquire();
  if (!device)
    co_return fail(AdbError::broker_unavailable());
  slot.device_ = std::move(*device);
  co_return slot;
}

boost::asio::awaitable<std::size_t> AdbCommandBroker::waiting_for(std::string_view serial) {
  auto guard = co_await devices_lock_.lock();
  // Uses find because indexing would add an entry for a serial that was merely asked about.
  const auto found = devices_.find(std::string(serial));
  co_return found == devices_.end() ? 0 : found->second->waiter_count();
}

void AdbCommandBroker::close() {
  global_.close();
  for (auto& shard : shards_)
    shard->close();
}

} // namespace kavro::adb
