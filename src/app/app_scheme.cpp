/*
 * Declares the page's scheme to the web engine and answers its requests from files embedded as Qt
 * resources. Each request is checked for method and host, mapped to a resource path, read whole
 * and sent back with a type chosen by its extension. Only the index page is altered on the way, to
 * carry the policy.
 */
#include "app/app_scheme.hpp"

#include "app/app_config.hpp"

#include <QBuffer>
#include <QFile>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace kavro::app {
namespace {

// Where each served file comes from: the page's own files, and the web channel's script that Qt
// ships in its resources.
QString resource_of(const QString& path) {
  // "/app.js" is read from ":/web/app.js"; this script alone lies elsewhere.
  if (path == "/qwebchannel.js")
    return ":/qtwebchannel/qwebchannel.js";
  return ":/web" + path;
}

QByteArray mime_type_of(const QString& path) {
  if (path.endsWith(".html"))
    return "text/html";
  if (path.endsWith(".js"))
    return "text/javascript";
  if (path.endsWith(".css"))
    return "text/css";
  return "application/octet-stream";
}

constexpr char kPolicyPlaceholder[] = "%KAVRO_CONTENT_SECURITY_POLICY%";

} // namespace

void register_app_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(kAppScheme.data(), kAppScheme.size()));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

// Escaped once here, since the policy is put into HTML text.
AppSchemeHandler::AppSchemeHandler(QString content_security_policy, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent),
      content_security_policy_(content_security_policy.toHtmlEscaped().toUtf8()) {}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || url.host() != QLatin1String(kAppHost.data())) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QString path = url.path();
  if (path.isEmpty() || path == "/")
    path = "/index.html";
  QFile file(resource_of(path));
  // The ".." test comes first, so such a path is refused before the file is opened.
  if (path.contains("..") || !file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QByteArray content = file.readAll();
  // A bare "/" was rewritten above, so it gets the policy too.
  if (path == "/index.html")
    content.replace(kPolicyPlaceholder, content_security_policy_);
  // The reply is read after this function returns; as the job's child, the buffer lives as long as
  // the job.
  auto* buffer = new QBuffer(job);
  buffer->setData(content);
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime_type_of(path), buffer);
}

} // namespace kavro::app
