/*
 * Compares the address of an intercepted request with the two media origins and puts the secret
 * header on a match, leaving other requests as they are.
 */
#include "app/media_request_interceptor.hpp"

#include "shell/media_server/media_server.hpp"
#include "shell/media_server/request_shape.hpp"

#include <QUrl>
#include <QWebEngineUrlRequestInfo>

namespace kavro::app {
namespace {

bool is_origin(const QUrl& url, std::string_view host, std::uint16_t port) {
  // QUrl::port() gives -1 for an address without an explicit port, so such a request does not
  // match even when the server's port is 80.
  return url.scheme() == QLatin1String("http") &&
         url.host() == QLatin1String(host.data(), static_cast<qsizetype>(host.size())) &&
         url.port() == port;
}

} // namespace

void MediaRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const QUrl url = info.requestUrl();
  if (is_origin(url, shell::media::kAssetHost, address_.asset_port) ||
      is_origin(url, shell::media::kMediaHost, address_.media_port)) {
    const std::string_view header = shell::media::kSecretHeader;
    info.setHttpHeader(QByteArray(header.data(), static_cast<qsizetype>(header.size())),
                       address_.secret);
  }
}

} // namespace kavro::app
