#include "tests/app/devtools_page.hpp"

#include "core/net/websocket.hpp"
#include "tests/app/program_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace kavro::testing {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// The page's side of a call: the page's own bridge (once its channel is up), the shell's
// invoke, and a promise that settles with the reply of this call id. The page publishes its
// bridge because a second web channel on the one transport would take the page's messages over.
std::string call_expression(int call, const std::string& name, const std::string& args_json) {
  const std::string id = "devtools-" + std::to_string(call);
  return "window.kavroShellBridge.then((bridge) => new Promise((resolve) => {"
         "  const answer = (callId, ok, json) => {"
         "    if (callId !== " +
         Json(id).dump() +
         ") return;"
         "    bridge.replied.disconnect(answer);"
         "    resolve((ok ? 'ok ' : 'error ') + json);"
         "  };"
         "  bridge.replied.connect(answer);"
         "  bridge.invoke(" +
         Json(name).dump() + ", " + Json(args_json).dump() + ", " + Json(id).dump() +
         ");"
         "}))";
}

} // namespace

struct DevToolsPage::Impl {
  // Runs one step of the connection on the page's own context, the test's thread waiting.
  template <class T> T run(asio::awaitable<T> step) {
    auto done = asio::co_spawn(io, std::move(step), asio::use_future);
    io.restart();
    io.run();
    return done.get();
  }

  asio::io_context io;
  std::optional<net::WebSocket> socket;
  int next_call = 1;
};

DevToolsPage::DevToolsPage(int port) : impl_(std::make_unique<Impl>()) {
  const std::string listing =
      capture_output({"curl", "-s", "--max-time", std::to_string(kGenerousLimit.count() / 1000),
                      "http://127.0.0.1:" + std::to_string(port) + "/json"});
  std::string target;
  for (const auto& entry : Json::parse(listing)) {
    if (entry.value("type", "") == "page") {
      target = entry.at("webSocketDebuggerUrl").get<std::string>();
      break;
    }
  }
  const std::string prefix = "ws://127.0.0.1:" + std::to_string(port);
  if (target.rfind(prefix, 0) != 0)
    throw std::runtime_error("no page target in " + listing);
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  const std::string resource = target.substr(prefix.size());
  // In an optional: a future's value must be default-constructible.
  impl_->socket =
      impl_->run([](int port, std::string authority,
                    std::string resource) -> asio::awaitable<std::optional<net::WebSocket>> {
        auto stream =
            co_await net::Stream::connect("127.0.0.1", std::to_string(port), false, kGenerousLimit);
        if (!stream)
          throw std::runtime_error("devtools connect: " + stream.error().message);
        net::ClientHandshake handshake;
        handshake.authority = std::move(authority);
        handshake.resource = std::move(resource);
        auto upgraded =
            co_await net::WebSocket::handshake(std::move(*stream), std::move(handshake));
        if (!upgraded)
          throw std::runtime_error("devtools handshake: " + upgraded.error().message);
        co_return std::move(*upgraded);
      }(port, authority, resource));
}

DevToolsPage::~DevToolsPage() = default;

int DevToolsPage::start_call(const std::string& name, const std::string& args_json) {
  return start_evaluation(call_expression(impl_->next_call, name, args_json));
}

int DevToolsPage::start_evaluation(const std::string& expression) {
  const int call = impl_->next_call++;
  const Json request = {
      {"id", call},
      {"method", "Runtime.evaluate"},
      {"params", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}}};
  impl_->run([](net::WebSocket& socket, std::string text) -> asio::awaitable<int> {
    auto written = co_await socket.write_text(text);
    if (!written)
      throw std::runtime_error("devtools write: " + written.error().message);
    co_return 0;
  }(*impl_->socket, request.dump()));
  return call;
}

std::string DevToolsPage::await_reply(int call) {
  for (;;) {
    const std::string text = impl_->run([](net::WebSocket& socket) -> asio::awaitable<std::string> {
      auto read = co_await socket.read();
      if (!read)
        throw std::runtime_error("devtools read: " + read.error().message);
      co_return std::move(read->bytes);
    }(*impl_->socket));
    const Json message = Json::parse(text);
    if (message.value("id", -1) != call)
      continue;
    const auto& result = message.at("result");
    if (result.contains("exceptionDetails"))
      return "exception " + result.at("exceptionDetails").dump();
    return result.at("result").at("value").get<std::string>();
  }
}

} // namespace kavro::testing
