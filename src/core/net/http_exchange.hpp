#pragma once

// HTTP/1.1 messages over a net::Stream, for the program's and the test peers' small servers:
// whole requests in, whole responses out.

#include "core/http/header.hpp"
#include "core/net/stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kavro::net {

struct HttpRequest {
  std::string method;
  std::string target;
  unsigned version = 11; // 10 or 11
  http::Headers headers; // in the order they came
  std::string body;
  bool keep_alive = true;
  // A WebSocket upgrade: GET on HTTP/1.1 with the Connection and Upgrade fields that ask for one.
  bool websocket_upgrade = false;

  // The first field of that name (any case), empty when absent.
  std::string_view header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  unsigned version = 11;
  // Set in order; a later field of the same name replaces an earlier one.
  http::Headers headers;
  std::string body;
  // False adds "Connection: close" on HTTP/1.1. Content-Length always follows the body.
  bool keep_alive = true;
};

enum class HttpReadFailure {
  closed,    // the peer ended the connection before any byte of a request
  timed_out, // the stream's time limit passed
  failed,    // a malformed request, one past the limits, or a broken socket
};

// Reads the next request (bytes read past it stay for the next call). A body longer than
// `body_limit` fails the read.
boost::asio::awaitable<std::expected<HttpRequest, HttpReadFailure>>
read_request(Stream& stream, std::uint64_t body_limit = 1024 * 1024);

// Writes the response; false when it could not be sent whole.
boost::asio::awaitable<bool> write_response(Stream& stream, const HttpResponse& response);

} // namespace kavro::net
