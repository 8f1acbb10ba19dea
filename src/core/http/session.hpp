#pragma once

// HTTP transfers on libcurl's multi interface, driven by the Asio runtime: a Session is one
// curl multi handle (one connection cache); each send is one easy handle on it. The status and
// headers of the final response come first; the body is then pulled chunk by chunk, the
// transfer pausing while a chunk waits to be taken, so a slow reader never buffers more than
// one chunk. Connections go only to the addresses the caller admits.

#include "core/http/header.hpp"
#include "core/result.hpp"
#include "core/url/ip_address.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kavro::http {

// Why a transfer failed; the texts shown to users are the callers' own.
enum class TransferError {
  timed_out,       // the connect or total time limit passed
  connect_failed,  // no connection could be made
  address_refused, // the only addresses on offer were not admitted
  tls_failed,      // handshake or certificate verification failed
  send_failed,     // the request or its body could not be sent
  receive_failed,  // the reply broke off or ended short of its length
  // The reply's header passed kMaxReplyHeaderFields fields or kMaxReplyHeaderBytes bytes.
  header_too_large,
  other,
};

// What a transfer takes of reply headers, over every head it reads (interim replies, the final
// one, trailers): a server cannot make a transfer hold an unbounded header.
inline constexpr std::size_t kMaxReplyHeaderFields = 100;
inline constexpr std::size_t kMaxReplyHeaderBytes = 64 * 1024;

// A request body produced while it is sent (chunked on the wire). `read` gives the next piece;
// the empty text ends the body; an error aborts the transfer.
class BodySource {
public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<Result<std::string>> read() = 0;
};

struct NoBody {};
using RequestBody = std::variant<NoBody, std::string, std::shared_ptr<BodySource>>;

// Where a name may connect: curl's CURLOPT_RESOLVE pins ("host:port:addr,addr") and the
// addresses a new socket may be opened to (any other is refused before connecting).
struct Pinning {
  std::vector<std::string> resolve;
  std::vector<url::IpAddress> admitted;
};

struct TransferOptions {
  std::string method = "GET";
  // A serialised URL; curl never sees a URL put together from pieces.
  std::string url;
  Headers headers;
  RequestBody body;
  Pinning pinning;
  // CURLOPT_PROXY: none leaves libcurl's reading of the environment; "" means no proxy.
  std::optional<std::string> proxy;
  // CURLOPT_NOPROXY: none leaves libcurl's reading of NO_PROXY.
  std::optional<std::string> no_proxy;
  // Both limits are limits however short: one that has run out (0 or less) is handed to curl as
  // 1 ms, since curl reads 0 as no limit at all (total) or as its own 300 s (connect).
  std::chrono::milliseconds connect_timeout{15000};
  // None for a transfer whose length only its own read limits bound (a download's body).
  std::optional<std::chrono::milliseconds> total_timeout = std::chrono::milliseconds(180000);
  // CA certificates to verify against instead of the system store.
  std::optional<std::filesystem::path> ca_file;
  // CURLOPT_BUFFERSIZE: the largest chunk curl hands over at once, and the most that waits to be
  // taken (pieces that arrive meanwhile join the waiting chunk up to it).
  std::optional<long> buffer_size;
  // A new connection for this transfer, closed after it.
  bool fresh_connection = false;
};

namespace detail {
struct Transfer;
struct SessionCore;
} // namespace detail

// The reply of one transfer: status and headers, and its body still to be pulled. Dropping it
// aborts the transfer.
class Response {
public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  const Headers& headers() const;
  // The Content-Length the reply announced, when it did and it is a number.
  std::optional<std::uint64_t> content_length() const;
  // The next piece of the body; none at its end.
  boost::asio::awaitable<std::expected<std::optional<std::string>, TransferError>> next_chunk();
  // The next piece of the body into `piece`; false at its end. The storage `piece` held goes to
  // the transfer for the piece after, so a reader that hands the same string back each time
  // keeps two buffers for the whole body instead of one fresh buffer per piece.
  boost::asio::awaitable<std::expected<bool, TransferError>> next_chunk(std::string& piece);

private:
  friend class Session;
  explicit Response(std::shared_ptr<detail::Transfer> transfer);
  std::shared_ptr<detail::Transfer> transfer_;
};

class Session {
public:
  explicit Session(boost::asio::any_io_executor executor);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Sends and waits for the status and headers of the final reply (interim 1xx replies are
  // skipped). Redirects are never followed.
  boost::asio::awaitable<std::expected<Response, TransferError>> send(TransferOptions options);

private:
  std::shared_ptr<detail::SessionCore> core_;
};

// A CURLOPT_RESOLVE entry: "host:port:" and the addresses, IPv6 in brackets.
std::string resolve_entry(std::string_view host, std::uint16_t port,
                          const std::vector<url::IpAddress>& addresses);

} // namespace kavro::http
