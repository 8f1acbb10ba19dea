/*
 * Reads and writes whole HTTP messages by running the Beast parser and serializer over the
 * stream's erased layer. Failures arrive in an error code through redirect_error and become return
 * values instead of exceptions. Bytes read beyond a request stay in the stream state's buffer, so
 * successive reads must use the same stream.
 */
#include "core/net/http_exchange.hpp"

#include "core/net/detail/beast_messages.hpp"
#include "core/net/detail/erased_layer.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <optional>

namespace kavro::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

std::string_view HttpRequest::header(std::string_view name) const {
  return http::find_header(headers, name).value_or(std::string_view());
}

asio::awaitable<std::expected<HttpRequest, HttpReadFailure>>
read_request(Stream& stream, std::uint64_t body_limit) {
  auto& state = stream.state();
  detail::ErasedLayer layer(state);
  bhttp::request_parser<bhttp::string_body> parser;
  parser.body_limit(body_limit);
  beast::error_code error;
  co_await bhttp::async_read(layer, state.buffer, parser,
                             asio::redirect_error(asio::use_awaitable, error));
  if (error == beast::error::timeout)
    co_return std::unexpected(HttpReadFailure::timed_out);
  // Only an end before the first byte of a request counts as closed; a connection cut inside a
  // message gives a different parser error and ends as failed.
  if (error == bhttp::error::end_of_stream || error == asio::error::eof)
    co_return std::unexpected(HttpReadFailure::closed);
  if (error)
    co_return std::unexpected(HttpReadFailure::failed);
  co_return detail::request_of(parser.release());
}

asio::awaitable<bool> write_response(Stream& stream, const HttpResponse& response) {
  bhttp::response<bhttp::string_body> message(static_cast<bhttp::status>(response.status),
                                              response.version);
  for (const auto& [name, value] : response.headers)
    message.set(name, value);
  message.body() = response.body;
  // Set after the headers, so the flag has the last word on the Connection field. prepare_payload
  // must follow the body, from whose size it sets Content-Length.
  message.keep_alive(response.keep_alive);
  message.prepare_payload();
  detail::ErasedLayer layer(stream.state());
  beast::error_code error;
  co_await bhttp::async_write(layer, message, asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

} // namespace kavro::net
