#pragma once

// A socket's readability as a select branch polled in place. Polling arms one wait at a time on
// the socket; its completion marks the socket readable and wakes the select. A child task per
// wait would cost a spawn and a hand-over at each read of a stream read many times a second.
// Any completion counts as readable (the read that follows reports a failure), and the wait
// ends with the socket: close or move it away only once the selects on it are done.

#include "core/async/detail/wait_many.hpp"
#include "core/async/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace kavro::async {

class ReadableSocket {
public:
  using output_type = std::monostate;

  explicit ReadableSocket(boost::asio::ip::tcp::socket& socket);

  // Call from the socket's strand, as select does.
  std::optional<output_type> poll();
  boost::asio::awaitable<void> ready();
  detail::ReadyCheck ready_check() const noexcept;

private:
  struct State {
    std::mutex mutex;
    bool readable = false;
    bool waiting = false;
    detail::WaitQueue readers{mutex};
  };

  boost::asio::ip::tcp::socket* socket_;
  std::shared_ptr<State> state_;
};

} // namespace kavro::async
