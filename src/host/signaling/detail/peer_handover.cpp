/*
 * Races the new session's first-sample signal against a time limit and aborts the previous task
 * only if the signal wins.
 */
#include "host/signaling/detail/peer_handover.hpp"

#include "core/async/select.hpp"

namespace kavro::host {

boost::asio::awaitable<void> watch_peer_handover(FirstSampleReceiver first_sample,
                                                 async::Task<void> previous,
                                                 HandoverOptions options) {
  // The caller must have set `time`, which is null by default.
  const async::TimeSource& time = *options.time;
  auto outcome = co_await async::select(first_sample, time.sleep_until(time.now() + options.limit));
  // A receiver that finishes without a value does not count.
  const bool fired = outcome.index() == 0 && std::get<0>(outcome).has_value();
  if (!fired)
    co_return;
  co_await time.sleep_until(time.now() + options.overlap);
  previous.abort();
}

} // namespace kavro::host
