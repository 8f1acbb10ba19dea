#pragma once

// A new single-phone offer under the id of a running session: the old session keeps the picture
// going until the new one has written its first video sample, and a replacement that never gets
// that far does not take the old one down.

#include "core/async/oneshot.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <utility>

namespace kavro::host {

// Fired once (with true) by a session right after its first video sample was written.
using FirstSampleSender = async::oneshot::Sender<bool>;
using FirstSampleReceiver = async::oneshot::Receiver<bool>;

inline std::pair<FirstSampleSender, FirstSampleReceiver> first_sample_signal() {
  return async::oneshot::channel<bool>();
}

struct HandoverOptions {
  // Where the waits are slept; the dispatcher gives its context's time when none. A test moves
  // it apart from the time of the control events.
  const async::TimeSource* time = nullptr;
  // How long the new session has to write its first sample.
  std::chrono::nanoseconds limit = std::chrono::seconds(15);
  // How long both sessions stream after that, so the viewer's picture never goes blank.
  std::chrono::nanoseconds overlap = std::chrono::milliseconds(250);
};

// Stops `previous` once the new session's first sample has been written (plus the overlap);
// otherwise lets it run on.
boost::asio::awaitable<void> watch_peer_handover(FirstSampleReceiver first_sample,
                                                 async::Task<void> previous,
                                                 HandoverOptions options);

} // namespace kavro::host
