#pragma once

// The broadcast of the adb serial of every remote control event. Sends while nobody listens are
// lost; a subscription sees only what is sent after it was made.

#include "core/async/broadcast.hpp"

#include <cstddef>
#include <string>

namespace kavro::host {

inline constexpr std::size_t kControlActivityCapacity = 256;

using ControlActivityReceiver = async::broadcast::Receiver<std::string>;

void send_control_activity(std::string serial);
ControlActivityReceiver subscribe_control_activity();

} // namespace kavro::host
