#pragma once

// The broadcast of the adb serial of every remote control event. Sends while nobody listens are
// lost; a subscription sees only what is sent after it was made.

#include "core/async/broadcast.hpp"

#include <cstddef>
#include <string>

namespace kavro::host {

inline constexpr std::size_t kControlActivityCapacity = 256;

using ControlActivityReceiver = async::broadcast::Receiver<std::string>;

// A broadcast of its own; every copy sends to and subscribes on the same one.
class ControlActivity {
public:
  ControlActivity();

  void send(std::string serial) const;
  [[nodiscard]] ControlActivityReceiver subscribe() const;

private:
  // Sending does not change which broadcast this is.
  mutable async::broadcast::Sender<std::string> sender_;
};

} // namespace kavro::host
