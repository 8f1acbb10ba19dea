// The device bridge against the real adb server and simulated phones.
#include "adb/device_list.hpp"
#include "adb/input_fallback.hpp"
#include "adb/runner.hpp"
#include "adb/server_socket.hpp"
#include "adb/supervision.hpp"
#include "adb/transport_registry.hpp"
#include "tests/adb/server/server_fixture.hpp"
#include "tests/peers/phonesim/phonesim.hpp"
#include "tests/support/private_adb_phones.hpp"
#include "tests/support/test_private_adb.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kavro::adb {
namespace {

using kavro::testing::test_private_adb;

using namespace std::chrono_literals;

namespace asio = boost::asio;
using phonesim::State;

// How long to wait for the server to drop a phone from its list.
constexpr auto kListed = kavro::testing::kHang;

// Starts a real private adb server on 5038 for each test and stops it afterwards. Simulated phones
// connect to that server, and commands go through the fixture's broker and client as they would
// for real phones.
class Simulator : public ::testing::Test {
protected:
  void SetUp() override {
    KAVRO_REQUIRE_PRIVATE_NETWORK();
    // These tests need the real adb program, so they are skipped on machines without it.
    if (!std::filesystem::exists(testing::kRealAdb))
      GTEST_SKIP() << "adb is not installed";
    // The started server is kept in lock, from which TearDown takes it.
    auto started = testing::block_on(async::default_runtime(),
                                     ensure_private_adb_server(folder.endpoint(), lock, {}));
    ASSERT_TRUE(started) << started.error().message;
  }

  // googletest also calls this when SetUp skipped or failed, so lock may hold no server here.
  void TearDown() override { testing::stop_held_server(lock); }

  // Addresses the phone by its emulator serial, the name under which the server lists it.
  AdbResult<std::string> adb(const phonesim::Device& phone, std::vector<std::string> args) {
    return testing::block_on(async::default_runtime(),
                             run_adb_for_serial(broker, folder.endpoint_result(), client(),
                                                phone.emulator_serial(), std::move(args)));
  }

  AdbResult<std::string> devices() {
    return testing::block_on(async::default_runtime(),
                             list_adb_devices(broker, folder.endpoint_result(), client(), 5038));
  }

  AdbClient client() const {
    return AdbClient{&test_private_adb(), folder.adb(), kavro::testing::kGenerousLimit};
  }

  testing::EndpointFolder folder{true};
  PrivateAdbLock lock;
  AdbCommandBroker broker{16};
};

TEST_F(Simulator, device_lists_show_the_phone_in_each_of_its_states) {
  struct Case {
    State state;
    std::string word;
    AdbDeviceState parsed;
  };
  // Each state is paired with the word adb prints for it and the value the parser should give. The
  // phones are started in this order, so index i means the same phone in both lists below.
  const Case cases[] = {
      {State::device, "device", AdbDeviceState::Device},
      {State::offline, "offline", AdbDeviceState::Offline},
      {State::unauthorized, "unauthorized", AdbDeviceState::Unauthorized},
      {State::recovery, "recovery", AdbDeviceState::Recovery},
  };
  std::vector<std::unique_ptr<phonesim::Device>> phones;
  for (const auto& c : cases) {
    // Gives null if the phone does not show up with the expected word, so the list is read only
    // after the server knows its state.
    phones.push_back(kavro::testing::start_listed_phone(5038, {.state = c.state}, c.word));
    ASSERT_NE(phones.back(), nullptr) << c.word;
  }
  auto listed = devices();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_TRUE(listed->starts_with("List of devices attached\n")) << *listed;
  const auto rows = parse_adb_devices_output(*listed);
  for (std::size_t i = 0; i < phones.size(); ++i) {
    const auto serial = phones[i]->emulator_serial();
    // Rows are looked up by serial because the server need not list the phones in the order they
    // were started.
    const auto found = std::find_if(
        rows.begin(), rows.end(), [&](const AdbDeviceEntry& row) { return row.serial == serial; });
    ASSERT_NE(found, rows.end()) << serial << " in " << *listed;
    EXPECT_EQ(found->state, cases[i].parsed) << serial;
    EXPECT_FALSE(found->usb_path.has_value());
  }

  // A phone that went away is no longer listed.
  const auto gone = phones.front()->emulator_serial();
  // Destroying the simulated phone closes its connection; the server notices a little later, hence
  // the wait before listing again.
  phones.front().reset();
  ASSERT_TRUE(phonesim::wait_for_device_gone(5038, gone, kListed));
  auto after = devices();
  ASSERT_TRUE(after);
  for (const auto& row : parse_adb_devices_output(*after))
    EXPECT_NE(row.serial, gone);
}

TEST_F(Simulator, runs_shell_commands_on_the_phone_through_the_broker) {
  auto phone = kavro::testing::start_listed_phone(5038);
  ASSERT_NE(phone, nullptr);
  phone->set_property("ro.product.model", "Kavro Test Phone");
  auto model = adb(*phone, {"shell", "getprop", "ro.product.model"});
  ASSERT_TRUE(model) << model.error().text();
  // The final newline of getprop stays, since successful output is not trimmed.
  EXPECT_EQ(*model, "Kavro Test Phone\n");

  // The simulated phone fails this command, and the failure in its shell must come back as a
  // failed adb run.
  auto failing = adb(*phone, {"shell", "wm", "density"});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().kind, AdbErrorKind::Failed);
}

TEST_F(Simulator, the_input_fallback_types_quotes_and_stars_exactly) {
  auto phone = kavro::testing::start_listed_phone(5038);
  ASSERT_NE(phone, nullptr);
  // Mixes what a shell would treat specially: single and double quotes, spaces, brackets and a
  // star.
  const std::string typed = R"(it's "quoted" (a*b) 'x')";
  auto args = input_event_adb_args(InputEvent{InputEvent::Text{typed}});
  ASSERT_TRUE(args) << args.error().text();

  // adb joins the words after shell into one line that the phone's shell parses again, so they are
  // quoted to survive that second reading.
  auto done = adb(*phone, quoted_adb_shell_args(*args));
  ASSERT_TRUE(done) << done.error().text();
  auto tapped = adb(*phone, quoted_adb_shell_args(*input_event_adb_args({InputEvent::Tap{5, 7}})));
  ASSERT_TRUE(tapped) << tapped.error().text();

  const auto inputs = phone->record().inputs;
  ASSERT_EQ(inputs.size(), 2U);
  EXPECT_EQ(inputs[0].verb, "text");
  // Spaces travel as %s, the form the phone's input text command takes for a space. The text
  // therefore arrives as it's%s"quoted"%s(a*b)%s'x', with quotes, brackets and star unchanged.
  EXPECT_EQ(inputs[0].args, (std::vector<std::string>{R"(it's%s"quoted"%s(a*b)%s'x')"}));
  EXPECT_EQ(inputs[1].verb, "tap");
  EXPECT_EQ(inputs[1].args, (std::vector<std::string>{"5", "7"}));

  // Unquoted, the phone's shell reads the words again: this text is not typed.
  auto unquoted = adb(*phone, *args);
  EXPECT_FALSE(unquoted);
  // Still the two inputs from before, so the failed command typed nothing, not even part of the
  // text.
  EXPECT_EQ(phone->record().inputs.size(), 2U);
}

TEST_F(Simulator, service_requests_get_the_servers_okay_or_its_failure_message) {
  auto outcome = [](std::string service) {
    // The inner lambda captures nothing and takes the service as a parameter. Parameters are kept
    // in the coroutine's own frame, whereas captures would live in the lambda object, which may be
    // gone while the coroutine still runs.
    return testing::block_on(
        async::default_runtime(), [](std::string service) -> asio::awaitable<AdbResult<void>> {
          asio::ip::tcp::socket connection(co_await asio::this_coro::executor);
          const asio::ip::tcp::endpoint server(asio::ip::address_v4::loopback(), 5038);
          // Each request opens a new connection, so the refused one cannot be affected by the one
          // before it.
          co_await connection.async_connect(server, asio::use_awaitable);
          auto answered = co_await send_adb_service_request(connection, service,
                                                            kavro::testing::kGenerousLimit);
          co_return answered;
        }(std::move(service)));
  };
  EXPECT_TRUE(outcome("host:version"));
  // Asks for a serial the server does not know. The server's own message follows the usual prefix,
  // which shows that its text is read and not just the fact that it failed.
  auto refused = outcome("host:transport:no-such-phone");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "adb failed: device 'no-such-phone' not found");
}

} // namespace
} // namespace kavro::adb
