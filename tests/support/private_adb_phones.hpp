#pragma once

// What fixtures against the real adb share: simulated phones listed by an ADB server, and the end
// of the private server a case started.

#include "adb/private_server.hpp"
#include "adb/supervision.hpp"
#include "adb/transport_registry.hpp"
#include "tests/peers/phonesim/adb_host.hpp"
#include "tests/peers/phonesim/phonesim.hpp"
#include "tests/support/test_private_adb.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string_view>

namespace kavro::testing {

// A simulated phone registered with the ADB server on `port` and listed there in `state`, its
// serial's commands routed to that server in the test program's private adb, as discovery leaves
// it; null, with the failure added to the case, otherwise.
inline std::unique_ptr<phonesim::Device> start_listed_phone(std::uint16_t port,
                                                            phonesim::DeviceConfig config = {},
                                                            std::string_view state = "device") {
  auto phone = phonesim::Device::start(std::move(config));
  if (!phone) {
    ADD_FAILURE() << phone.error().message;
    return nullptr;
  }
  auto serial = (*phone)->register_emulator(port);
  if (!serial) {
    ADD_FAILURE() << serial.error().message;
    return nullptr;
  }
  if (auto listed = phonesim::wait_for_device_state(port, *serial, state, kHang); !listed) {
    ADD_FAILURE() << listed.error().message;
    return nullptr;
  }
  EXPECT_TRUE(
      kavro::testing::test_private_adb().transports().register_device_transport(*serial, port));
  return std::move(*phone);
}

// Takes the private ADB server `lock` holds out of it, if there is one, and waits for its end.
inline boost::asio::awaitable<void> end_held_server(adb::PrivateAdbLock& lock) {
  auto state = co_await lock.lock();
  if (!state->server)
    co_return;
  process::Child server = std::move(*state->server);
  state->server.reset();
  co_await adb::terminate_child_and_wait(server);
}

// Ends the private ADB server the case started in the test program's private adb, if there is
// one, and waits for its end.
inline boost::asio::awaitable<void> stop_private_adb_server() {
  co_await end_held_server(kavro::testing::test_private_adb().lock());
}

} // namespace kavro::testing
