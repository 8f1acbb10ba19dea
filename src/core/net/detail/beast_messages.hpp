/*
 * Copies requests between the two representations field by field. Repeated header fields survive
 * in both directions, and the flags of HttpRequest are derived from the parsed message when it
 * comes in.
 */
#pragma once

// HTTP messages between this component's own types and the parser's.

#include "core/net/http_exchange.hpp"

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace kavro::net::detail {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

inline HttpRequest request_of(BeastRequest message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version();
  // name_string gives the field's text even for names the library has no constant for.
  for (const auto& field : message)
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  request.keep_alive = message.keep_alive();
  request.websocket_upgrade = boost::beast::websocket::is_upgrade(message);
  request.body = std::move(message.body());
  return request;
}

// The keep_alive and websocket_upgrade flags are not carried over: the library works both out
// again from the method, version and headers.
inline BeastRequest beast_request_of(const HttpRequest& request) {
  BeastRequest message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(request.version);
  for (const auto& [name, value] : request.headers)
    message.insert(name, value);
  message.body() = request.body;
  return message;
}

} // namespace kavro::net::detail
