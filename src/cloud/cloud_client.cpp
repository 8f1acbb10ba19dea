#include "cloud/cloud_client.hpp"

#include "core/http/bounded_body.hpp"
#include "core/http/header.hpp"
#include "core/http/pinning.hpp"

#include <algorithm>
#include <variant>

namespace kavro::cloud {
namespace {

constexpr std::chrono::milliseconds kDnsLimit{10000};

std::string transfer_text(http::TransferError error) {
  switch (error) {
  case http::TransferError::timed_out:
    return std::string(kRequestTimedOut);
  case http::TransferError::connect_failed:
    return std::string(kConnectFailed);
  case http::TransferError::address_refused:
    return std::string(kAddressRefused);
  case http::TransferError::tls_failed:
    return std::string(kTlsFailed);
  case http::TransferError::send_failed:
    return std::string(kSendFailed);
  case http::TransferError::receive_failed:
  case http::TransferError::header_too_large:
    return std::string(kReceiveFailed);
  case http::TransferError::other:
    break;
  }
  return std::string(kTransferFailed);
}

} // namespace

CloudClient::CloudClient(boost::asio::any_io_executor executor, CloudClientSettings settings)
    : session_(std::make_shared<http::Session>(std::move(executor))),
      settings_(std::move(settings)) {}

boost::asio::awaitable<Result<CloudReply>> CloudClient::post(const url::Url& url,
                                                             http::Headers headers,
                                                             std::optional<std::string> json_body) {
  for (const http::Header& header : headers) {
    if (!http::is_header_name(header.name) || !http::is_safe_header_value(header.value))
      co_return fail(kHeaderValueRefused);
  }
  // The request's whole limit covers the look-ups too.
  const auto deadline = std::chrono::steady_clock::now() + settings_.total_timeout;
  const auto remaining = [deadline] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  const auto lookup_limit = [&] { return std::min(kDnsLimit, remaining()); };

  http::TransferOptions options;
  options.method = "POST";
  options.url = url.href();
  options.ca_file = settings_.ca_file;
  // The program decides here, once, whether the request goes through a proxy; curl then
  // connects only where that decision and the admitted addresses allow.
  std::string proxy = settings_.environment_proxy ? http::environment_proxy(url.scheme()) : "";
  if (!proxy.empty() && http::proxy_excluded(url.host(), http::environment_no_proxy()))
    proxy.clear();
  options.no_proxy = "";
  // Directly, the server's name is resolved and pinned here; through a proxy the proxy resolves
  // it, and the only socket opened is to the proxy's own admitted address.
  if (proxy.empty()) {
    std::string host(url.host());
    if (host.size() >= 2 && host.front() == '[')
      host = host.substr(1, host.size() - 2);
    const std::uint16_t port = url.port_or_default().value_or(url.scheme() == "https" ? 443 : 80);
    auto addresses = co_await http::resolve_host(host, port, *settings_.resolver, lookup_limit());
    if (!addresses || addresses->empty()) {
      co_return fail(std::string(remaining().count() == 0 ? kRequestTimedOut : kDnsFailed));
    }
    http::pin_host(options.pinning, url, *addresses);
  } else if (!co_await http::admit_proxy(options.pinning, proxy, *settings_.resolver,
                                         lookup_limit())) {
    co_return fail(std::string(remaining().count() == 0 ? kRequestTimedOut : kConnectFailed));
  }
  options.proxy = std::move(proxy);
  // Read once: what passed the check is what curl gets, never the 0 it reads as no limit.
  const std::chrono::milliseconds left = remaining();
  if (left.count() == 0)
    co_return fail(kRequestTimedOut);
  options.connect_timeout = left;
  options.total_timeout = left;

  if (json_body) {
    headers.push_back({"Content-Type", "application/json"});
    options.body = std::move(*json_body);
  } else {
    options.body = std::string();
  }
  options.headers = std::move(headers);

  auto response = co_await session_->send(std::move(options));
  if (!response)
    co_return fail(transfer_text(response.error()));
  CloudReply reply;
  reply.status = response->status();
  // A failed reply is answered by its status alone; dropping the response ends its transfer.
  if (reply.status < 200 || reply.status > 299)
    co_return reply;
  // A body past kMaxReplyBodyBytes is left unread beyond it (announced longer, not read at all),
  // so no server can make a request hold more.
  auto body = co_await http::read_body_up_to(*response, kMaxReplyBodyBytes);
  if (body)
    reply.body = std::move(*body);
  else if (const auto* broken = std::get_if<http::TransferError>(&body.error()))
    reply.body_error = transfer_text(*broken);
  else
    reply.body_error = std::string(kReplyTooLarge);
  co_return reply;
}

} // namespace kavro::cloud
