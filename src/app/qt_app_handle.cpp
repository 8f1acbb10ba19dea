/*
 * Passes events to the attached bridge, queues orderly exits on the Qt event loop, and ends the
 * process at once when told to.
 */
#include "app/qt_app_handle.hpp"

#include "app/ipc_bridge.hpp"
#include "core/process/process_tree.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <unistd.h>

namespace kavro::app {

Status QtAppHandle::emit(std::string_view event, std::string payload_json) {
  // Loaded once, so the null check and the call use the same pointer if set_bridge runs meanwhile.
  IpcBridge* bridge = bridge_.load();
  if (bridge == nullptr)
    return fail(kPageNotAttached);
  return bridge->post_event(event, std::move(payload_json));
}

Status QtAppHandle::request_exit(int exit_code) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr ||
      !QMetaObject::invokeMethod(
          application, [exit_code] { QCoreApplication::exit(exit_code); }, Qt::QueuedConnection)) {
    return fail(kEventLoopUnavailable);
  }
  return {};
}

void QtAppHandle::exit_now(int exit_code) {
  // _exit runs no destructors or exit handlers, so the children have to be killed first.
  process::kill_all_children();
  ::_exit(exit_code);
}

} // namespace kavro::app
