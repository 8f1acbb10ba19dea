#include "app/ipc_bridge.hpp"

#include "app/app_page.hpp"
#include "app/qt_app_handle.hpp"

#include <QMetaObject>
#include <QWebEnginePage>

namespace kavro::app {

void IpcBridge::invoke(const QString& name, const QString& args_json, const QString& call_id) {
  shell::Invocation invocation;
  invocation.command = name.toStdString();
  invocation.payload = shell::Payload::json_text(args_json.toStdString());
  if (page_) {
    invocation.sender.origin = origin_of(page_->url()).toStdString();
    // Frames and other pages cannot exist in this view (AppPage refuses them), so a call that
    // reaches this object comes from the page's main frame.
    invocation.sender.main_frame = true;
  }
  // Task commands answer from runtime threads; the signal is sent from the GUI thread. The
  // bridge lives until the runtime has been shut down, so every reply finds it.
  invocation.reply = [this, call_id](shell::Reply reply) {
    QMetaObject::invokeMethod(
        this,
        [this, call_id, ok = reply.ok, json = QString::fromStdString(reply.json)] {
          Q_EMIT replied(call_id, ok, json);
        },
        Qt::QueuedConnection);
  };
  commands_.invoke(std::move(invocation));
}

Status IpcBridge::post_event(std::string_view name, std::string payload_json) {
  const bool posted = QMetaObject::invokeMethod(
      this,
      [this, event_name = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
       payload = QString::fromStdString(payload_json)] { Q_EMIT event(event_name, payload); },
      Qt::QueuedConnection);
  if (!posted)
    return fail(kEventLoopUnavailable);
  return {};
}

} // namespace kavro::app
