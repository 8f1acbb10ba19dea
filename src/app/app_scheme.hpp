#pragma once

// The scheme the embedded front end is served under. Its origin is the only one allowed to
// invoke commands. The page carries the content security policy in a meta element, filled in
// when it is served, because the policy names the media server's ports of this run.

#include <QByteArray>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

namespace kavro::app {

// Declares the scheme to the web engine; before the QApplication exists.
void register_app_scheme();

class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

public:
  AppSchemeHandler(QString content_security_policy, QObject* parent);

  void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
  QByteArray content_security_policy_;
};

} // namespace kavro::app
