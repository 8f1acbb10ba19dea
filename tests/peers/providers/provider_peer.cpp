// An AI provider as the transport sees one: an HTTP/1.1 server (plain or TLS) that answers
// scripted routes, including the faults real providers and networks show (silence, a head
// without body, a lying Content-Length, a connection dropped mid-body, bodies of any size made
// while they are sent), and records every
// request it reads, one JSON line each, flushed at once.
//
//   provider_peer --listen ADDR:PORT [--listen ...] [--tls CERT KEY] [--body-limit BYTES]
//                 --script FILE --record FILE
//
// Prints "listening ADDR:PORT" for each listener once it accepts (port 0: an ephemeral one).

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text/base64.hpp"
#include "tests/peers/die_with_parent.hpp"
#include "tests/peers/listeners.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using kavro::json::Value;

// Reads a list of scripted routes, listens on the given addresses and answers each request from
// the first route that fits and is not used up. main fills one Peer and starts an accept loop per
// listener; each accepted socket gets its own coroutine, which runs serve over the plain or TLS
// stream. serve reads a request, records it, picks a route with match and passes it to answer,
// whose result says whether the connection may carry another request. All coroutines share the
// Peer by reference and run on the one thread inside context.run(), so routes and record need no
// lock.
struct Route {
  std::string method;
  std::string path;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the reply is chunked and `body` is not sent. An empty list still counts as set: it
  // gives a head and the closing chunk.
  std::optional<std::vector<std::string>> chunks;
  // The pause between two chunks, or between head and body in a plain reply. Generated bodies are
  // sent without it.
  int delay_ms = 0;
  // The client gets no byte at all. With stall_body it gets the head, and any chunks, before the
  // silence.
  bool stall = false;
  bool stall_body = false;
  // The request is read and recorded, then the connection closes without an answer.
  bool close = false;
  // Announced in place of the real size. The connection closes after the body, because the client
  // could not tell where a next reply begins.
  std::optional<std::uint64_t> content_length;
  // Counts chunks in a chunked reply and bytes in a plain one: 2 sends chunks 0 and 1, or the
  // first two bytes of `body`.
  std::optional<std::size_t> drop_after;
  // A body of this many bytes made while it is sent: `body` and then filler bytes.
  std::optional<std::uint64_t> generate;
  // No Content-Length: the body ends when the connection closes.
  bool no_length = false;
  // Every "{self}" in `body` becomes the address the request arrived at ("127.0.0.1:40123"), so
  // a reply can link back to the peer's own origin.
  bool expand_self = false;
  bool repeat = false;
  // Set by match when the route is picked, not when its answer has been sent.
  bool used = false;
};

struct Peer {
  std::vector<Route> routes;
  std::ofstream record;
  std::optional<asio::ssl::context> tls;
  // A request with a larger body fails in the parser, which ends its connection without a record
  // line or an answer.
  std::uint64_t body_limit = 64 * 1024 * 1024;
};

// Keeps the routes in script order, which decides which one match finds first. A file that cannot
// be read gives empty text and fails as not being JSON; main turns the exception into exit code 1.
std::vector<Route> read_script(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const auto script = kavro::json::parse(text.str());
  if (!script || !script->is_array())
    throw std::runtime_error("the script is not a JSON list");
  std::vector<Route> routes;
  for (const Value& entry : *script) {
    Route route;
    route.method = entry.value("method", "GET");
    route.path = entry.value("path", "/");
    route.status = entry.value("status", 200);
    if (entry.contains("headers")) {
      for (const auto& [name, value] : entry["headers"].items())
        route.headers.emplace_back(name, value.get<std::string>());
    }
    route.body = entry.value("body", "");
    // Replaces `body` when both are given, and allows bytes that a JSON string cannot carry.
    if (entry.contains("body_base64")) {
      const auto bytes = kavro::text::decode_base64(entry["body_base64"].get<std::string>());
      route.body.assign(bytes->begin(), bytes->end());
    }
    if (entry.contains("chunks"))
      route.chunks = entry["chunks"].get<std::vector<std::string>>();
    route.delay_ms = entry.value("delay_ms", 0);
    route.stall = entry.value("stall", false);
    route.stall_body = entry.value("stall_body", false);
    route.close = entry.value("close", false);
    if (entry.contains("content_length"))
      route.content_length = entry["content_length"].get<std::uint64_t>();
    if (entry.contains("drop_after"))
      route.drop_after = entry["drop_after"].get<std::size_t>();
    if (entry.contains("generate"))
      route.generate = entry["generate"].get<std::uint64_t>();
    route.no_length = entry.value("no_length", false);
    route.expand_self = entry.value("expand_self", false);
    route.repeat = entry.value("repeat", false);
    routes.push_back(std::move(route));
  }
  return routes;
}

std::string reason_of(int status) {
  return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

// Suspends just the calling coroutine, so other connections go on being served meanwhile. Zero or
// less returns at once.
template <class Stream> asio::awaitable<void> pause_for(Stream& stream, int ms) {
  if (ms <= 0)
    co_return;
  asio::steady_timer timer(stream.get_executor(), std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// Reads and throws away whatever the client still sends. The error of a closed connection is
// redirected into the loop condition, so it ends the wait instead of throwing.
template <class Stream> asio::awaitable<void> hold_open(Stream& stream) {
  // Until the client goes away.
  char byte = 0;
  boost::system::error_code error;
  while (!error)
    co_await stream.async_read_some(asio::buffer(&byte, 1),
                                    asio::redirect_error(asio::use_awaitable, error));
}

void record_request(Peer& peer, const http::request_parser<http::string_body>& parser,
                    const std::string& local) {
  const auto& request = parser.get();
  // A list of pairs and not an object, so repeated headers and their order are kept.
  Value headers = Value::array();
  for (const auto& field : request)
    headers.push_back(Value::array({std::string(field.name_string()), std::string(field.value())}));
  // The parser has already removed any chunk framing from the body, so "chunked" is the one trace
  // of how it arrived. Base64 keeps binary bodies intact in the JSON line.
  Value line = {{"method", std::string(request.method_string())},
                {"target", std::string(request.target())},
                {"headers", headers},
                {"body", kavro::text::encode_base64(std::string_view(request.body()))},
                {"chunked", parser.chunked()},
                {"local", local}};
  peer.record << kavro::json::write_compact(line) << '\n';
  peer.record.flush();
}

// Two equal GET routes without repeat serve the first and second request in turn, and a third
// finds nothing. A route with repeat hides later ones for the same method and path. The returned
// pointer stays valid because the list does not change once serving has begun.
Route* match(Peer& peer, std::string_view method, std::string_view path) {
  for (Route& route : peer.routes) {
    if ((!route.used || route.repeat) && route.method == method && route.path == path) {
      route.used = true;
      return &route;
    }
  }
  return nullptr;
}

// Answers one request; false when the connection must end.
template <class Stream>
asio::awaitable<bool> answer(Stream& stream, Route* route, const std::string& local) {
  // The explicit zero length completes the reply, so the connection can stay open after an
  // unscripted request.
  if (route == nullptr) {
    const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(missing), asio::use_awaitable);
    co_return true;
  }
  if (route->stall) {
    co_await hold_open(stream);
    co_return false;
  }
  if (route->close)
    co_return false;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", route->status, reason_of(route->status));
  bool has_length = false;
  for (const auto& [name, value] : route->headers) {
    head += name + ": " + value + "\r\n";
    // Header names are compared without regard to case. A length set by the script, even a wrong
    // one, then keeps the plain reply from adding its own.
    has_length = has_length || beast::iequals(name, "Content-Length");
  }
  if (route->chunks) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    for (std::size_t i = 0; i < route->chunks->size(); ++i) {
      if (i > 0)
        co_await pause_for(stream, route->delay_ms);
      const std::string& piece = (*route->chunks)[i];
      // Checked after the pause, so the client waits the delay and then loses the connection
      // without a closing chunk.
      if (route->drop_after && *route->drop_after == i)
        co_return false;
      // Sizes are in hex: "hello" becomes 5, CRLF, hello, CRLF, and 16 bytes start with 10. Pieces
      // should not be empty, since a size of 0 marks the end of the body.
      const std::string framed = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      co_await asio::async_write(stream, asio::buffer(framed), asio::use_awaitable);
    }
    // Comes before the closing chunk, so the client holds all the data but still waits for the
    // end.
    if (route->stall_body) {
      co_await hold_open(stream);
      co_return false;
    }
    co_await asio::async_write(stream, asio::buffer(std::string("0\r\n\r\n")), asio::use_awaitable);
    co_return true;
  }
  if (route->generate) {
    if (!route->no_length)
      head +=
          fmt::format("Content-Length: {}\r\n", route->content_length.value_or(*route->generate));
    head += "\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    const std::uint64_t total = *route->generate;
    const std::string& lead = route->body;
    // A total of 10 with a 4-byte `body` sends those 4 and then 6 filler bytes; a `body` longer
    // than the total is cut to it.
    std::uint64_t sent = std::min<std::uint64_t>(lead.size(), total);
    co_await asio::async_write(stream, asio::buffer(lead.data(), sent), asio::use_awaitable);
    // One block of 1 MiB is sent again and again, so memory use does not grow with the size of the
    // reply.
    const std::string filler(1 << 20, 'v');
    while (sent < total) {
      const std::uint64_t piece = std::min<std::uint64_t>(filler.size(), total - sent);
      co_await asio::async_write(stream, asio::buffer(filler.data(), piece), asio::use_awaitable);
      sent += piece;
    }
    // Reusable only if the client was told the true length. With no_length the close is itself the
    // end of the body.
    co_return !route->content_length && !route->no_length;
  }
  std::string expanded;
  if (route->expand_self) {
    // Works on a copy, so that a repeated route still has its placeholders for the next
    // connection, which may have come in at another address.
    expanded = route->body;
    // The search goes on behind the inserted address; 6 is the length of "{self}".
    for (auto at = expanded.find("{self}"); at != std::string::npos;
         at = expanded.find("{self}", at + local.size()))
      expanded.replace(at, 6, local);
  }
  const std::string& body = route->expand_self ? expanded : route->body;
  if (route->content_length)
    head += fmt::format("Content-Length: {}\r\n", *route->content_length);
  else if (!has_length)
    head += fmt::format("Content-Length: {}\r\n", body.size());
  head += "\r\n";
  co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
  if (route->stall_body) {
    co_await hold_open(stream);
    co_return false;
  }
  co_await pause_for(stream, route->delay_ms);
  // A 10-byte body with drop_after 4 announces 10 and sends 4. A value beyond the body sends all
  // of it, but the connection still closes.
  const std::size_t sent =
      route->drop_after ? std::min(*route->drop_after, body.size()) : body.size();
  co_await asio::async_write(stream, asio::buffer(body.data(), sent), asio::use_awaitable);
  co_return !route->drop_after && !route->content_length;
}

// Takes `local` by value, so the coroutine owns its text across suspensions. `peer` and `stream`
// are references, and the caller keeps them alive by awaiting this coroutine.
template <class Stream> asio::awaitable<void> serve(Peer& peer, Stream& stream, std::string local) {
  // Lives across requests, because a read may already have taken in bytes of the next one.
  beast::flat_buffer buffer;
  while (true) {
    // A parser handles a single message, so each request needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(peer.body_limit);
    boost::system::error_code error;
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, error));
    // Covers a client that closed as well as a malformed or oversized request: none of them gets a
    // record line or a reply.
    if (error)
      co_return;
    // Written before the answer begins, so even a request that is stalled or dropped shows up in
    // the record.
    record_request(peer, parser, local);
    const auto& request = parser.get();
    const std::string target(request.target());
    // Routes match without the query: "/v1/x?a=1" looks for "/v1/x". The record keeps the full
    // target.
    const std::string path = target.substr(0, target.find('?'));
    Route* route = match(peer, request.method_string(), path);
    // The answer has to come first in this condition: a client that asked to close must still get
    // its reply.
    if (!co_await answer(stream, route, local) || !request.keep_alive())
      co_return;
  }
}

asio::awaitable<void> connection(Peer& peer, tcp::socket socket) {
  boost::system::error_code error;
  // Read before the socket is moved into the TLS stream. It is the address this client reached,
  // which matters when the listener is bound to a wildcard address.
  const auto local_endpoint = socket.local_endpoint(error);
  const std::string local =
      fmt::format("{}:{}", local_endpoint.address().to_string(), local_endpoint.port());
  try {
    if (peer.tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *peer.tls);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await serve(peer, stream, local);
      stream.next_layer().close(error);
    } else {
      co_await serve(peer, socket, local);
      socket.close(error);
    }
  } catch (const std::exception&) {
    // A client that goes away mid-answer ends only its own connection.
  }
}

asio::awaitable<void> accept_loop(Peer& peer, tcp::acceptor acceptor) {
  while (true) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    // Detached, so a stalled or slow connection does not keep the next one from being accepted.
    asio::co_spawn(acceptor.get_executor(), connection(peer, std::move(socket)), asio::detached);
  }
}

} // namespace

int main(int argc, char** argv) {
  kavro::peers::die_with_parent();
  std::vector<std::string> listens;
  std::string script;
  std::string record;
  std::optional<std::pair<std::string, std::string>> tls;
  std::uint64_t body_limit = 64 * 1024 * 1024;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option without its value fails the count check and falls through to the unknown-argument
    // branch, ending with exit code 2.
    if (arg == "--listen" && i + 1 < argc)
      listens.emplace_back(argv[++i]);
    else if (arg == "--script" && i + 1 < argc)
      script = argv[++i];
    else if (arg == "--record" && i + 1 < argc)
      record = argv[++i];
    else if (arg == "--body-limit" && i + 1 < argc)
      body_limit = std::stoull(argv[++i]);
    else if (arg == "--tls" && i + 2 < argc) {
      tls.emplace(argv[i + 1], argv[i + 2]);
      i += 2;
    } else {
      std::cerr << "provider_peer: unknown argument " << arg << "\n";
      return 2;
    }
  }
  try {
    asio::io_context context;
    Peer peer;
    // Read before the listeners open, so a bad script ends the program before it accepts a
    // connection.
    peer.routes = read_script(script);
    peer.body_limit = body_limit;
    // Appends, so lines from an earlier run with the same file are kept.
    peer.record.open(record, std::ios::binary | std::ios::app);
    if (tls) {
      peer.tls.emplace(asio::ssl::context::tls_server);
      peer.tls->use_certificate_chain_file(tls->first);
      peer.tls->use_private_key_file(tls->second, asio::ssl::context::pem);
    }
    for (tcp::acceptor& acceptor : kavro::peers::open_listeners(context, listens))
      asio::co_spawn(context, accept_loop(peer, std::move(acceptor)), asio::detached);
    // Does not return while an accept loop is waiting for a client, so the program normally runs
    // until it is killed.
    context.run();
  } catch (const std::exception& failure) {
    std::cerr << "provider_peer: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
