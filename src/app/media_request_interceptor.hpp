#pragma once

// Adds the media server's per-run secret to the web view's requests for the two media origins
// and to no others, so that only this web view can read local media through the server.

#include <QByteArray>
#include <QWebEngineUrlRequestInterceptor>
#include <cstdint>

namespace kavro::app {

struct MediaServerAddress {
  std::uint16_t asset_port = 0;
  std::uint16_t media_port = 0;
  QByteArray secret;
};

class MediaRequestInterceptor final : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT

public:
  MediaRequestInterceptor(MediaServerAddress address, QObject* parent)
      : QWebEngineUrlRequestInterceptor(parent), address_(std::move(address)) {}

  void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
  MediaServerAddress address_;
};

} // namespace kavro::app
