// A media server as the downloader sees one: HTTP/1.1 over plain TCP that serves the files of a
// folder with HEAD, single byte ranges, 416, If-Range, ETag and Last-Modified, and answers
// routes by path with the faults real origins show (a status, changed or dropped headers, a
// redirect, a changed tag, a range ignored, a body cut short). Every answer is recorded as one
// JSON line, flushed at once.
//
//   media_origin --listen ADDR:PORT [--listen ...] --root DIR --record FILE [--routes FILE]
//                [--tls CERT KEY]
//
// Prints "listening ADDR:PORT" for each listener once it accepts (port 0: an ephemeral one).
// A route: {"path", "times" (how many requests it answers, default all), "status", "headers"
// (name -> value, null drops a header of the file's answer), "location", "etag", "drop_after"
// (body bytes, then the connection closes), "stall_after" (body bytes, then silence until the
// client goes), "ignore_range", "generate" ({"prefix": a file of the folder, "size": bytes}: that
// file, then a zero-filled "free" box up to the size, made as it is sent, so a large media file
// needs no disk)}. A request in absolute form (as to a forward proxy) is answered
// by its path. A request's body is read and recorded. With --tls every listener speaks TLS with
// that certificate chain and key.

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "tests/peers/die_with_parent.hpp"
#include "tests/peers/listeners.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace stdfs = std::filesystem;
using asio::ip::tcp;
using kavro::json::Value;

struct Route {
  std::string path;
  std::optional<int> times;
  std::optional<int> status;
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  std::optional<std::string> location;
  std::optional<std::string> etag;
  std::optional<std::uint64_t> drop_after;
  std::optional<std::uint64_t> stall_after;
  bool ignore_range = false;
  std::optional<std::pair<std::string, std::uint64_t>> generate;
  int used = 0;
};

struct Origin {
  std::optional<asio::ssl::context> tls;
  stdfs::path root;
  std::vector<Route> routes;
  std::ofstream record;
};

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<Route> read_routes(const std::string& path) {
  const auto script = kavro::json::parse(read_text(path));
  if (!script || !script->is_array())
    throw std::runtime_error("the routes are not a JSON list");
  std::vector<Route> routes;
  for (const Value& entry : *script) {
    Route route;
    route.path = entry.value("path", "/");
    if (entry.contains("times"))
      route.times = entry["times"].get<int>();
    if (entry.contains("status"))
      route.status = entry["status"].get<int>();
    if (entry.contains("headers")) {
      for (const auto& [name, value] : entry["headers"].items()) {
        route.headers.emplace_back(name, value.is_null() ? std::nullopt
                                                         : std::optional(value.get<std::string>()));
      }
    }
    if (entry.contains("location"))
      route.location = entry["location"].get<std::string>();
    if (entry.contains("etag"))
      route.etag = entry["etag"].get<std::string>();
    if (entry.contains("drop_after"))
      route.drop_after = entry["drop_after"].get<std::uint64_t>();
    if (entry.contains("stall_after"))
      route.stall_after = entry["stall_after"].get<std::uint64_t>();
    route.ignore_range = entry.value("ignore_range", false);
    if (entry.contains("generate")) {
      route.generate.emplace(entry["generate"]["prefix"].get<std::string>(),
                             entry["generate"]["size"].get<std::uint64_t>());
    }
    routes.push_back(std::move(route));
  }
  return routes;
}

Route* match(Origin& origin, std::string_view path) {
  for (Route& route : origin.routes) {
    if (route.path == path && (!route.times || route.used < *route.times)) {
      ++route.used;
      return &route;
    }
  }
  return nullptr;
}

struct ByteRange {
  bool given = false;
  std::uint64_t first = 0;
  std::uint64_t last = UINT64_MAX; // UINT64_MAX: to the end
};

// "bytes=A-" or "bytes=A-B"; anything else is not given, and the file is then served whole.
ByteRange parse_range(std::string_view text) {
  ByteRange range;
  if (!text.starts_with("bytes="))
    return range;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0 || text.find(',') != std::string_view::npos)
    return range;
  try {
    range.first = std::stoull(std::string(text.substr(0, dash)));
    if (dash + 1 != text.size())
      range.last = std::stoull(std::string(text.substr(dash + 1)));
    range.given = true;
  } catch (const std::exception&) {
    range.given = false;
  }
  return range;
}

std::string http_date(stdfs::file_time_type time) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(time));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t zero_tail = 0; // zero bytes sent after `body`
  std::uint64_t size() const { return body.size() + zero_tail; }
};

// A file's bytes, or for a generated resource its head (the prefix file and the header of the
// "free" box that fills it up to its size) and the size.
struct Content {
  std::string head;
  std::uint64_t size = 0;
};

Content generated_content(const stdfs::path& prefix_file, std::uint64_t size) {
  Content content{read_text(prefix_file), size};
  const std::uint64_t box = size > content.head.size() ? size - content.head.size() : 0;
  std::string header;
  const auto put = [&header](std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
      header.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  if (box >= 16 && box > 0xffffffffULL) {
    put(1, 4);
    header += "free";
    put(box, 8);
  } else if (box >= 8) {
    put(box, 4);
    header += "free";
  }
  content.head += header;
  content.size = std::max<std::uint64_t>(size, content.head.size());
  return content;
}

// Bytes [first, first + count) of the content into the answer.
void put_slice(Answer& answer, const Content& content, std::uint64_t first, std::uint64_t count) {
  if (first < content.head.size())
    answer.body = content.head.substr(first, count);
  answer.zero_tail = count - answer.body.size();
}

void set_header(Answer& answer, const std::string& name, std::optional<std::string> value) {
  std::erase_if(answer.headers,
                [&](const auto& header) { return beast::iequals(header.first, name); });
  if (value)
    answer.headers.emplace_back(name, std::move(*value));
}

Answer file_answer(const Origin& origin, const http::request<http::string_body>& request,
                   const std::string& path, const Route* route) {
  Answer answer;
  const stdfs::path file = origin.root / stdfs::path(path).relative_path();
  std::error_code error;
  const stdfs::path source = route && route->generate ? origin.root / route->generate->first : file;
  if (path.find("..") != std::string::npos || !stdfs::is_regular_file(source, error)) {
    answer.status = 404;
    return answer;
  }
  const Content content =
      route && route->generate
          ? generated_content(origin.root / route->generate->first, route->generate->second)
          : Content{read_text(file), 0};
  const std::uint64_t size =
      route && route->generate ? content.size : static_cast<std::uint64_t>(content.head.size());
  const std::string modified = http_date(stdfs::last_write_time(source, error));
  const std::string etag =
      route && route->etag
          ? *route->etag
          : fmt::format("\"{}-{}\"", size, std::hash<std::string>{}(content.head) % 100000);
  answer.headers = {{"Accept-Ranges", "bytes"}, {"ETag", etag}, {"Last-Modified", modified}};
  const std::string content_type = path.ends_with(".m3u8")   ? "application/vnd.apple.mpegurl"
                                   : path.ends_with(".webm") ? "video/webm"
                                                             : "video/mp4";
  answer.headers.emplace_back("Content-Type", content_type);
  ByteRange range;
  if (const auto field = request.find(http::field::range);
      field != request.end() && !(route && route->ignore_range))
    range = parse_range(field->value());
  if (range.given) {
    if (const auto condition = request.find(http::field::if_range); condition != request.end()) {
      const std::string_view given = condition->value();
      if (given != etag && given != modified)
        range.given = false;
    }
  }
  if (!range.given) {
    put_slice(answer, content, 0, size);
    return answer;
  }
  if (range.first >= size) {
    answer.status = 416;
    answer.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return answer;
  }
  const std::uint64_t last = std::min(range.last, size - 1);
  answer.status = 206;
  answer.headers.emplace_back("Content-Range",
                              fmt::format("bytes {}-{}/{}", range.first, last, size));
  put_slice(answer, content, range.first, last - range.first + 1);
  return answer;
}

void record_answer(Origin& origin, const http::request<http::string_body>& request,
                   const std::string& local, const Answer& answer, std::uint64_t sent,
                   bool complete, std::chrono::steady_clock::time_point started) {
  Value headers = Value::array();
  for (const auto& field : request)
    headers.push_back(Value::array({std::string(field.name_string()), std::string(field.value())}));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  Value line = {{"method", std::string(request.method_string())},
                {"target", std::string(request.target())},
                {"headers", headers},
                {"body", request.body()},
                {"local", local},
                {"status", answer.status},
                {"sent", sent},
                {"complete", complete},
                {"ms", ms}};
  origin.record << kavro::json::write_compact(line) << '\n';
  origin.record.flush();
}

template <class Stream>
asio::awaitable<void> serve(Origin& origin, Stream& socket, std::string local) {
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    boost::system::error_code error;
    co_await http::async_read(socket, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return;
    const auto started = std::chrono::steady_clock::now();
    const auto& request = parser.get();
    const std::string target(request.target());
    // A forward proxy's request names the whole URL; it is served from the same folder.
    std::string path = target.substr(0, target.find('?'));
    if (const auto scheme = path.find("://"); scheme != std::string::npos) {
      const auto slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    Route* route = match(origin, path);
    Answer answer = file_answer(origin, request, path, route);
    if (route) {
      if (route->status) {
        answer.status = *route->status;
        if (answer.status < 200 || answer.status > 299) {
          answer.body.clear();
          answer.zero_tail = 0;
        }
      }
      if (route->location)
        set_header(answer, "Location", *route->location);
      for (const auto& [name, value] : route->headers)
        set_header(answer, name, value);
    }
    const bool head = request.method() == http::verb::head;
    std::string text =
        fmt::format("HTTP/1.1 {} {}\r\n", answer.status,
                    std::string(http::obsolete_reason(static_cast<http::status>(answer.status))));
    bool has_length = false;
    for (const auto& [name, value] : answer.headers) {
      text += name + ": " + value + "\r\n";
      has_length = has_length || beast::iequals(name, "Content-Length");
    }
    if (!has_length)
      text += fmt::format("Content-Length: {}\r\n", answer.size());
    text += "\r\n";
    std::uint64_t body_bytes = head ? 0 : answer.size();
    bool complete = true;
    if (route && route->drop_after && *route->drop_after < body_bytes) {
      body_bytes = *route->drop_after;
      complete = false;
    }
    const bool stall = route && route->stall_after && *route->stall_after < body_bytes;
    if (stall) {
      body_bytes = *route->stall_after;
      complete = false;
    }
    text.append(answer.body, 0, body_bytes);
    co_await asio::async_write(socket, asio::buffer(text),
                               asio::redirect_error(asio::use_awaitable, error));
    // The zeros of a generated resource, a piece at a time.
    static const std::string zeros(64 * 1024, '\0');
    for (std::uint64_t left = body_bytes - std::min<std::uint64_t>(body_bytes, answer.body.size());
         left > 0 && !error;) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
      co_await asio::async_write(socket, asio::buffer(zeros.data(), piece),
                                 asio::redirect_error(asio::use_awaitable, error));
      left -= piece;
    }
    if (stall && !error) {
      char byte = 0;
      boost::system::error_code gone;
      while (!gone)
        co_await socket.async_read_some(asio::buffer(&byte, 1),
                                        asio::redirect_error(asio::use_awaitable, gone));
    }
    record_answer(origin, request, local, answer, error ? 0 : body_bytes, complete && !error,
                  started);
    if (error || !complete || !request.keep_alive())
      co_return;
  }
}

asio::awaitable<void> connection(Origin& origin, tcp::socket socket) {
  boost::system::error_code error;
  const auto local_endpoint = socket.local_endpoint(error);
  const std::string local =
      fmt::format("{}:{}", local_endpoint.address().to_string(), local_endpoint.port());
  try {
    if (origin.tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *origin.tls);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await serve(origin, stream, local);
      stream.next_layer().close(error);
      co_return;
    }
    co_await serve(origin, socket, local);
  } catch (const std::exception&) {
    // A client that goes away mid-answer (or fails the handshake) ends only its own connection.
  }
  socket.close(error);
}

asio::awaitable<void> accept_loop(Origin& origin, tcp::acceptor acceptor) {
  while (true) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), connection(origin, std::move(socket)), asio::detached);
  }
}

} // namespace

int main(int argc, char** argv) {
  kavro::peers::die_with_parent();
  std::vector<std::string> listens;
  std::string root;
  std::string record;
  std::string routes;
  std::optional<std::pair<std::string, std::string>> tls;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc)
      listens.emplace_back(argv[++i]);
    else if (arg == "--root" && i + 1 < argc)
      root = argv[++i];
    else if (arg == "--record" && i + 1 < argc)
      record = argv[++i];
    else if (arg == "--routes" && i + 1 < argc)
      routes = argv[++i];
    else if (arg == "--tls" && i + 2 < argc) {
      tls.emplace(argv[i + 1], argv[i + 2]);
      i += 2;
    } else {
      std::cerr << "media_origin: unknown argument " << arg << "\n";
      return 2;
    }
  }
  try {
    asio::io_context context;
    Origin origin;
    origin.root = root;
    if (!routes.empty())
      origin.routes = read_routes(routes);
    origin.record.open(record, std::ios::binary | std::ios::app);
    if (tls) {
      origin.tls.emplace(asio::ssl::context::tls_server);
      origin.tls->use_certificate_chain_file(tls->first);
      origin.tls->use_private_key_file(tls->second, asio::ssl::context::pem);
    }
    for (tcp::acceptor& acceptor : kavro::peers::open_listeners(context, listens))
      asio::co_spawn(context, accept_loop(origin, std::move(acceptor)), asio::detached);
    context.run();
  } catch (const std::exception& failure) {
    std::cerr << "media_origin: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
