#include "host/capture/detail/control_activity.hpp"

#include "shell/registries.hpp"

namespace kavro::host {
namespace {

struct ControlActivityChannel {
  async::broadcast::Sender<std::string> sender =
      async::broadcast::channel<std::string>(kControlActivityCapacity).first;
};

ControlActivityChannel& control_activity_channel() {
  return shell::process_wide<ControlActivityChannel>();
}

} // namespace

void send_control_activity(std::string serial) {
  (void)control_activity_channel().sender.send(std::move(serial));
}

ControlActivityReceiver subscribe_control_activity() {
  return control_activity_channel().sender.subscribe();
}

} // namespace kavro::host
