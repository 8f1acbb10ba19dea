#pragma once

// What a failed accept(2) says, for every loop that takes connections: one table of the errors
// Linux's accept answers and what each means for the listener, so that no listener ends over an
// error another one rides out.

#include <boost/system/error_code.hpp>

namespace kavro::net {

enum class AcceptFailure {
  // No connection was waiting (a readiness with nothing behind it), or the call was interrupted:
  // wait for the next one as usual.
  nothing_waiting,
  // The one connection it would have taken failed before it was taken (reset while it waited in
  // the queue, or a network error Linux passes on from the new socket): take the next one.
  connection_lost,
  // No descriptor or memory was free to take it: the listener is sound and the connection still
  // waits, so wait a moment, holding nothing, and try again; ending the listener would leave its
  // port answering nobody until the program restarts.
  out_of_resources,
  // The listener itself is unusable (closed, shut down, not a listening socket): the loop ends.
  listener_broken,
};

// What the errno of a failed accept(2) means.
[[nodiscard]] AcceptFailure accept_failure(int error_number);
// The same for the error of an accept through Asio; an error of no system category means the
// listener is broken.
[[nodiscard]] AcceptFailure accept_failure(const boost::system::error_code& error);

} // namespace kavro::net
