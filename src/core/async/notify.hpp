#pragma once

// Wakes waiting coroutines without passing data. notify_one() wakes the longest waiter, or, when
// nobody waits, stores one permit that the next notified() takes at once; notify_waiters() wakes
// everyone waiting at that moment and stores nothing.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

namespace kavro::async {

namespace detail {
struct NotifyState;
} // namespace detail

class Notify {
public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  void notify_one();
  void notify_waiters();
  // A notification that reaches a waiter as it is being cancelled passes on to the next one.
  boost::asio::awaitable<void> notified();

  std::size_t waiter_count() const;

private:
  std::shared_ptr<detail::NotifyState> state_;
};

} // namespace kavro::async
