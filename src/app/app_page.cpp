/*
 * Keeps the page on the application's origin by comparing the text form of each requested address.
 */
#include "app/app_page.hpp"

#include "app/app_config.hpp"

#include <QUrl>

namespace kavro::app {

QString origin_of(const QUrl& url) {
  if (url.host().isEmpty())
    return QStringLiteral("null");
  QString origin = url.scheme() + "://" + url.host();
  if (url.port() != -1)
    origin += ":" + QString::number(url.port());
  return origin;
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType /*type*/,
                                      bool is_main_frame) {
  return is_main_frame && origin_of(url) == QLatin1String(kAppOrigin.data());
}

// Null tells Qt that no window was made.
QWebEnginePage* AppPage::createWindow(WebWindowType /*type*/) {
  return nullptr;
}

} // namespace kavro::app
