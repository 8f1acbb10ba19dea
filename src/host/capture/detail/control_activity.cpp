/*
 * Wraps one broadcast channel and keeps only its sending half, because receivers are made from the
 * sender on demand.
 */
#include "host/capture/detail/control_activity.hpp"

namespace kavro::host {

ControlActivity::ControlActivity()
    : sender_(async::broadcast::channel<std::string>(kControlActivityCapacity).first) {}

void ControlActivity::send(std::string serial) const {
  (void)sender_.send(std::move(serial));
}

ControlActivityReceiver ControlActivity::subscribe() const {
  return sender_.subscribe();
}

} // namespace kavro::host
