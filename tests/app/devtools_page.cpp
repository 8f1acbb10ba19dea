#include "app/devtools_page.hpp"

#include "app/program_run.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kavro::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Json = nlohmann::json;

namespace {

// The page's side of a call: a web channel of its own (created once), the shell's invoke, and
// a promise that settles with the reply of this call id.
std::string call_expression(int call, const std::string& name, const std::string& args_json) {
  const std::string id = "devtools-" + std::to_string(call);
  return "new Promise((resolve) => {"
         "  const go = (bridge) => {"
         "    const answer = (callId, ok, json) => {"
         "      if (callId !== " +
         Json(id).dump() +
         ") return;"
         "      bridge.replied.disconnect(answer);"
         "      resolve((ok ? 'ok ' : 'error ') + json);"
         "    };"
         "    bridge.replied.connect(answer);"
         "    bridge.invoke(" +
         Json(name).dump() + ", " + Json(args_json).dump() + ", " + Json(id).dump() +
         ");"
         "  };"
         "  if (window.devtoolsBridge) { go(window.devtoolsBridge); return; }"
         "  new QWebChannel(qt.webChannelTransport, (channel) => {"
         "    window.devtoolsBridge = channel.objects.kavro;"
         "    go(window.devtoolsBridge);"
         "  });"
         "})";
}

} // namespace

struct DevToolsPage::Impl {
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> socket{io};
  int next_call = 1;
};

DevToolsPage::DevToolsPage(int port) : impl_(std::make_unique<Impl>()) {
  const std::string listing = capture_output(
      {"curl", "-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + "/json"});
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
  asio::ip::tcp::resolver resolver(impl_->io);
  asio::connect(impl_->socket.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  impl_->socket.handshake("127.0.0.1:" + std::to_string(port), target.substr(prefix.size()));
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
  impl_->socket.write(asio::buffer(request.dump()));
  return call;
}

std::string DevToolsPage::await_reply(int call) {
  for (;;) {
    beast::flat_buffer buffer;
    impl_->socket.read(buffer);
    const Json message = Json::parse(beast::buffers_to_string(buffer.data()));
    if (message.value("id", -1) != call)
      continue;
    const auto& result = message.at("result");
    if (result.contains("exceptionDetails"))
      return "exception " + result.at("exceptionDetails").dump();
    return result.at("result").at("value").get<std::string>();
  }
}

} // namespace kavro::testing
