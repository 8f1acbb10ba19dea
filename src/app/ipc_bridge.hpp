#pragma once

// The object the page reaches over the web channel as `kavro`. The page calls
// invoke(name, argsJson, callId); each call is answered once through `replied` with the same
// call id, whether the command ran inline or as a task. Events of the core reach the page
// through the one signal `event`. The sender of each call is the page's main frame at its
// current URL; the command bridge refuses any origin but the application's own.

#include "shell/commands/command_bridge.hpp"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEnginePage>
#include <memory>

namespace kavro::app {

class IpcBridge final : public QObject {
  Q_OBJECT
  // What the shell knows of this run, as a JSON object text, for the page to show.
  Q_PROPERTY(QString shellState READ shell_state CONSTANT)

public:
  IpcBridge(const shell::CommandBridge& commands, QString shell_state, QObject* parent)
      : QObject(parent), commands_(commands), shell_state_(std::move(shell_state)) {}

  // The page whose calls this object receives.
  void attach(QWebEnginePage* page) { page_ = page; }

  Q_INVOKABLE void invoke(const QString& name, const QString& args_json, const QString& call_id);

  [[nodiscard]] QString shell_state() const { return shell_state_; }

  // Sends an event to the page from any thread; the error when the GUI thread's event loop does
  // not take it.
  Status post_event(std::string_view name, std::string payload_json);

  // The page knows the signal by this name; QObject's own event handler stays reachable beside it.
  using QObject::event;

Q_SIGNALS:
  void replied(const QString& call_id, bool ok, const QString& json);
  void event(const QString& name, const QString& payload_json);

private:
  const shell::CommandBridge& commands_;
  QString shell_state_;
  QPointer<QWebEnginePage> page_;
};

} // namespace kavro::app
