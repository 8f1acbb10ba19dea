#pragma once

// A fair counting semaphore. Waiters are served strictly in arrival order: a waiter for many
// permits is never overtaken by later, smaller requests, and try_acquire does not jump the queue.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>

namespace kavro::async {

namespace detail {
struct SemaphoreState;
} // namespace detail

enum class AcquireError { closed };
enum class TryAcquireError { no_permits, closed };

// Permits held; returned to the semaphore when dropped.
class SemaphorePermit {
public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  std::size_t count() const noexcept { return count_; }
  // Returns the permits now.
  void release();

private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) noexcept;

  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class Semaphore {
public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits behind every earlier waiter until `count` permits are free. Fails once closed.
  boost::asio::awaitable<std::expected<SemaphorePermit, AcquireError>>
  acquire(std::size_t count = 1);
  // Succeeds only if nobody waits and `count` permits are free.
  std::expected<SemaphorePermit, TryAcquireError> try_acquire(std::size_t count = 1);

  void add_permits(std::size_t count);
  // Fails every waiter and every later acquire; held permits stay valid.
  void close();

  bool is_closed() const;
  std::size_t available_permits() const;
  std::size_t waiter_count() const;

private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

} // namespace kavro::async
