#include "core/async/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavro::async {

namespace asio = boost::asio;

asio::awaitable<void> sleep(Clock::duration duration) {
  co_await sleep_until(Clock::now() + duration);
}

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

class SteadyTime final : public TimeSource {
public:
  Clock::time_point now() const override { return Clock::now(); }
  asio::awaitable<void> sleep_until(Clock::time_point deadline) const override {
    co_await async::sleep_until(deadline);
  }
};

} // namespace

const TimeSource& steady_time() {
  static const SteadyTime time;
  return time;
}

} // namespace kavro::async
