// The local device session as a new user meets it: the installed program, a simulated USB phone
// plugged into its private adb server, the statuses, a touch and the loopback stream asked for
// through its page, then the phone unplugged.
#include "tests/app/desktop_fixture.hpp"
#include "tests/app/devtools_page.hpp"
#include "tests/local/loopback_client.hpp"
#include "tests/peers/phonesim/phonesim.hpp"
#include "tests/peers/phonesim/scrcpy_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace stream = kavro::local::testing;

constexpr std::uint16_t kPrivateAdbPort = 5038;
constexpr std::string_view kPhoneId = "desk-phone";

// The command's answer as JSON, or null with a failure when it did not succeed.
Json answer_of(const std::string& reply) {
  EXPECT_TRUE(reply.starts_with("ok ")) << reply;
  return reply.starts_with("ok ") ? Json::parse(reply.substr(3)) : Json();
}

// Runs a client coroutine to its end on an I/O context of its own.
template <class T> T on_own_context(boost::asio::awaitable<T> work) {
  boost::asio::io_context context;
  auto done = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
  context.run();
  return done.get();
}

// A page script that opens the stream at `url` and gives "message" and the NAL unit types of
// the first message (access unit delimiters left out), or "closed" and the close code.
std::string first_message_expression(const std::string& url) {
  return "new Promise((resolve) => {"
         "  const socket = new WebSocket(" +
         Json(url).dump() +
         ");"
         "  socket.binaryType = 'arraybuffer';"
         "  socket.onmessage = (message) => {"
         "    const bytes = new Uint8Array(message.data);"
         "    const types = [];"
         "    for (let at = 0; at + 4 < bytes.length; ++at) {"
         "      if (bytes[at] === 0 && bytes[at + 1] === 0 && bytes[at + 2] === 0 &&"
         "          bytes[at + 3] === 1 && (bytes[at + 4] & 31) !== 9)"
         "        types.push(bytes[at + 4] & 31);"
         "    }"
         "    socket.close();"
         "    resolve('message ' + types.join(','));"
         "  };"
         "  socket.onclose = (event) => resolve('closed ' + event.code);"
         "})";
}

class LocalSessionDesktopTest : public DesktopTest {
public:
  void SetUp() override {
    DesktopTest::SetUp();
    auto started = phonesim::Device::start({});
    ASSERT_TRUE(started) << started.error().message;
    phone = std::move(*started);
    server = phonesim::scrcpy::ScrcpyServer::install(*phone);
    server->configure([](phonesim::scrcpy::ServerConfig& config) {
      config.live.enabled = true;
      config.live.fps = 30;
      config.live.idr_every = 15;
    });
    // The phone as an earlier claim left it in the map; the packaged server beside the program.
    std::filesystem::create_directories(runtime_root);
    write_file(runtime_root / "local-device-map.json",
               Json{{std::string(kPhoneId), phone->emulator_serial()}}.dump());
    std::filesystem::create_directories(program.parent_path() / "vendor/scrcpy");
    write_file(program.parent_path() / "vendor/scrcpy/scrcpy-server", "PK a stand-in");
    run = start();
    ASSERT_TRUE(wait_until_ready()) << "the page never became ready";
    page = std::make_unique<DevToolsPage>(kDebuggingPort);
  }
  void TearDown() override {
    page.reset();
    if (run)
      run->terminate();
    server.reset();
    phone.reset();
    DesktopTest::TearDown();
  }

  // Plugs the phone into the program's private server once that server answers.
  bool plug() {
    return eventually_seen([&] { return phone->register_emulator(kPrivateAdbPort).has_value(); }) &&
           phonesim::wait_for_device_state(kPrivateAdbPort, phone->emulator_serial(), "device",
                                           kHang)
               .has_value();
  }

  // The phone's record in a status answer, or null.
  Json listed_phone(const std::string& command) {
    const Json status = answer_of(page->call(command, "{}"));
    for (const auto& device : status.value("devices", Json::array())) {
      if (device.value("serial", "") == phone->emulator_serial())
        return device;
    }
    return Json();
  }

  std::unique_ptr<phonesim::Device> phone;
  std::shared_ptr<phonesim::scrcpy::ScrcpyServer> server;
  std::unique_ptr<ProgramRun> run;
  std::unique_ptr<DevToolsPage> page;
};

TEST_F(LocalSessionDesktopTest, a_plugged_phone_is_listed_touched_streamed_and_let_go) {
  ASSERT_TRUE(plug());
  // Both statuses list the phone online; only the full one read its properties.
  Json fast;
  ASSERT_TRUE(eventually_seen([&] {
    fast = listed_phone("local_usb_status_fast");
    return fast.is_object() && fast["state"] == "device";
  })) << fast;
  EXPECT_TRUE(fast["model"].is_null());
  const Json full = listed_phone("local_host_status");
  ASSERT_TRUE(full.is_object());
  EXPECT_EQ(full["state"], "device");
  EXPECT_FALSE(full["model"].is_null());

  // A touch once the tracker has seen the phone online.
  const std::string touch =
      R"({"deviceId":"desk-phone","action":0,"x":50,"y":60,"width":100,"height":200})";
  ASSERT_TRUE(
      eventually_seen([&] { return page->call("local_pointer_event", touch) == "ok null"; }));
  ASSERT_TRUE(server->wait_for(
      [](const phonesim::scrcpy::ServerRecord& record) {
        for (const auto& message : record.controls) {
          if (message.type == 2 && message.x == 50 && message.y == 60 && message.width == 100)
            return true;
        }
        return false;
      },
      kHang));

  // The page itself opens a stream: the web engine's Origin is the one the stream admits, and a
  // URL without the token is refused.
  const Json page_url = answer_of(page->call("local_h264_stream", R"({"deviceId":"desk-phone"})"));
  ASSERT_TRUE(page_url.is_string());
  EXPECT_EQ(page->evaluate(first_message_expression(page_url.get<std::string>())), "message 7,8,5");
  const Json refused_url =
      answer_of(page->call("local_h264_stream", R"({"deviceId":"desk-phone"})"));
  const auto refused_port = stream::target_of(refused_url.get<std::string>()).port;
  EXPECT_EQ(page->evaluate(
                first_message_expression("ws://127.0.0.1:" + std::to_string(refused_port) + "/")),
            "closed 1006");

  // The stream: a keyframe first, then the unplugged phone ends it with an empty Close.
  const Json url = answer_of(page->call("local_h264_stream", R"({"deviceId":"desk-phone"})"));
  ASSERT_TRUE(url.is_string());
  const auto target = stream::target_of(url.get<std::string>());
  auto outcome =
      on_own_context([](stream::Target target,
                        LocalSessionDesktopTest& test) -> boost::asio::awaitable<std::string> {
        stream::StreamClient client(co_await boost::asio::this_coro::executor);
        if (const auto status = co_await client.open(target.port, target.path); status != 101)
          co_return "handshake answered " + std::to_string(status);
        const auto first = co_await client.next();
        if (stream::nal_types(first.bytes) != std::vector<int>{7, 8, 5})
          co_return "the first message is no keyframe";
        test.phone->disconnect_all();
        stream::Received received;
        do {
          received = co_await client.next();
        } while (!received.close && !received.failed);
        if (received.close != std::optional<std::uint16_t>(0))
          co_return "the stream ended without an empty Close";
        co_return std::string();
      }(target, *this));
  EXPECT_EQ(outcome, "");
  screenshot();
}

} // namespace
} // namespace kavro::testing
