#pragma once

// The application handle: what command handlers may reach of the running program besides their
// arguments. The desktop program supplies it with the bridge; it never comes from the payload.
// It lives as long as the program, longer than any task a command starts.

#include "core/result.hpp"
#include "platform/desktop.hpp"

#include <string>
#include <string_view>

namespace kavro::shell {

class AppHandle {
public:
  virtual ~AppHandle() = default;

  // Sends one event to the front end; every event travels on the same signal, named by `event`
  // ("usb-device-session", "device-clipboard", ...) with a compact JSON payload. Any thread.
  // Success when the page took the event over; otherwise why it was dropped. It never waits for
  // the page to handle the event.
  virtual Status emit(std::string_view event, std::string payload_json) = 0;

  // Asks the desktop event loop to end with `exit_code`; the error when the request cannot be
  // delivered to it.
  virtual Status request_exit(int exit_code) = 0;

  // Releases what the program holds and ends the process at once with `exit_code`. In the program
  // it does not return.
  virtual void exit_now(int exit_code) = 0;

  virtual platform::Desktop& desktop() = 0;
};

} // namespace kavro::shell
