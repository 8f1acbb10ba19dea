#pragma once

// The main window's page. It stays on the application's own origin in its main frame: every
// other navigation, every frame and every new window is refused (the maker's pages open in the
// user's browser through a command instead).

#include <QWebEnginePage>

namespace kavro::app {

class AppPage final : public QWebEnginePage {
  Q_OBJECT

public:
  AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

// "scheme://host[:port]" of a URL, the form the command bridge compares.
QString origin_of(const QUrl& url);

} // namespace kavro::app
