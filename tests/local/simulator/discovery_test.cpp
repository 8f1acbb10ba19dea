// USB discovery and the current device registry against the real adb.
#include "local/detail/discovery.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/local/simulator/local_fixture.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>

namespace kavro::local {
namespace {

using namespace std::chrono_literals;
using testing::local_error_of;
using testing::LocalSimulator;
using testing::read_text_file;

// Gives one device block of the report, indented as an array element. It ends without a comma or
// newline, so the caller supplies the text around it.
std::string report_entry(std::string_view port, std::string_view serial, std::string_view state) {
  return "    {\n      \"adbPort\": " + std::string(port) + ",\n      \"serial\": \"" +
         std::string(serial) + "\",\n      \"state\": \"" + std::string(state) + "\"\n    }";
}

TEST_F(LocalSimulator, discovery_starts_the_private_server_when_none_answers) {
  // The port must be closed beforehand, otherwise the check after the scan would not show that
  // discovery started the server.
  ASSERT_FALSE(adb::adb_port_answers(adb::kPrivateServerPort));
  auto first = run(discover_usb_devices(local));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(adb::adb_port_answers(adb::kPrivateServerPort));
  EXPECT_FALSE(first->configured);
  EXPECT_TRUE(first->devices.empty());
  EXPECT_FALSE(first->scan_error);
  // The report is written even when nothing is found, with the empty array on one line.
  EXPECT_EQ(read_text_file(root / "logs/usb-discovery.json"), "{\n  \"devices\": []\n}");

  auto phone = add_phone(adb::kPrivateServerPort);
  ASSERT_NE(phone, nullptr);
  const std::string serial = phone->emulator_serial();
  auto found = run(discover_usb_devices(local));
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->devices.size(), 1u);
  const auto& info = found->devices[0];
  EXPECT_EQ(info.serial, serial);
  EXPECT_EQ(info.state, "device");
  EXPECT_TRUE(info.transport_id && !info.transport_id->empty());
  // Discovery takes only what the server's device list offers. Model and size need commands run on
  // the phone, so they stay empty here.
  EXPECT_FALSE(info.model);
  EXPECT_FALSE(info.width);
  EXPECT_EQ(read_text_file(root / "logs/usb-discovery.json"),
            "{\n  \"devices\": [\n" + report_entry("5038", serial, "device") + "\n  ]\n}");
  // The scan also records which server listed the serial, so that the phone can be reached through
  // that port later.
  EXPECT_EQ(local.adb().transports().transport_port_for_serial(serial), adb::kPrivateServerPort);
  // Listed in the registry the toolbox reads.
  auto registry = local.devices().registry().lock();
  ASSERT_TRUE(registry);
  EXPECT_TRUE((*registry)->contains(serial));
}

TEST_F(LocalSimulator, discovery_uses_a_system_server_without_starting_its_own) {
  start_system_server();
  auto phone = add_phone(adb::kSystemServerPort);
  ASSERT_NE(phone, nullptr);
  phonesim::DeviceConfig locked;
  locked.state = phonesim::State::unauthorized;
  auto unauthorized = add_phone(adb::kSystemServerPort, {}, locked, "unauthorized");
  ASSERT_NE(unauthorized, nullptr);
  auto found = run(discover_usb_devices(local));
  ASSERT_TRUE(found) << found.error().message;
  // Port 5038 is still closed after the scan, so the answer came from the system server alone.
  EXPECT_FALSE(adb::adb_port_answers(adb::kPrivateServerPort));
  ASSERT_EQ(found->devices.size(), 2u);
  // Sorted by serial; the unauthorized phone is listed with its state.
  const auto& a = found->devices[0];
  const auto& b = found->devices[1];
  // A strict comparison also rules out the same serial being listed twice. Which phone comes first
  // depends on the serials, so the loop below tells them apart by serial and not by position.
  EXPECT_LT(a.serial, b.serial);
  for (const auto& info : found->devices) {
    const bool online = info.serial == phone->emulator_serial();
    EXPECT_EQ(info.state, online ? "device" : "unauthorized");
    EXPECT_EQ(local.adb().transports().transport_port_for_serial(info.serial),
              adb::kSystemServerPort);
  }
  EXPECT_THAT(read_text_file(root / "logs/usb-discovery.json"),
              ::testing::HasSubstr(report_entry("5037", phone->emulator_serial(), "device")));
}

TEST_F(LocalSimulator, discovery_prefers_the_private_server_unless_only_the_system_one_has_it) {
  start_private_server();
  start_system_server();
  auto both = add_phone(adb::kPrivateServerPort);
  ASSERT_NE(both, nullptr);
  // One phone now has the same serial on both servers, which creates the duplicate that discovery
  // has to resolve.
  ASSERT_TRUE(both->register_emulator(adb::kSystemServerPort));
  // Registering does not mean that the server already lists the phone as online. Scanning too
  // early could find it on one server only, and the preference would go untested.
  ASSERT_TRUE(phonesim::wait_for_device_state(adb::kSystemServerPort, both->emulator_serial(),
                                              "device", kavro::testing::kHang));
  auto system_only = add_phone(adb::kSystemServerPort);
  ASSERT_NE(system_only, nullptr);
  auto found = run(discover_usb_devices(local));
  ASSERT_TRUE(found) << found.error().message;
  // Three listings give two devices: the shared phone is merged into one entry and keeps port
  // 5038, while the other falls back to 5037.
  ASSERT_EQ(found->devices.size(), 2u);
  EXPECT_EQ(local.adb().transports().transport_port_for_serial(both->emulator_serial()),
            adb::kPrivateServerPort);
  EXPECT_EQ(local.adb().transports().transport_port_for_serial(system_only->emulator_serial()),
            adb::kSystemServerPort);
}

TEST_F(LocalSimulator, discovery_never_adopts_a_listener_it_did_not_start) {
  boost::asio::io_context io;
  // The acceptor opens, binds and listens in its constructor, so the port is taken although
  // nothing here speaks the adb protocol. Discovery must fail and write no report, not treat the
  // listener as its own server.
  boost::asio::ip::tcp::acceptor foreign(
      io, {boost::asio::ip::make_address_v4("127.0.0.1"), adb::kPrivateServerPort});
  auto found = run(discover_usb_devices(local));
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().message, ::testing::HasSubstr("in use"));
  EXPECT_FALSE(std::filesystem::exists(root / "logs/usb-discovery.json"));
}

TEST_F(LocalSimulator, registry_releases_a_reconnected_phone_once_and_keeps_a_listed_absence) {
  start_private_server();
  auto phone = add_phone(adb::kPrivateServerPort);
  ASSERT_NE(phone, nullptr);
  // The case calls the refresh directly, so the port that discovery would have recorded for this
  // serial has to be registered by hand.
  ASSERT_TRUE(local.adb().transports().register_device_transport(phone->emulator_serial(),
                                                                 adb::kPrivateServerPort));
  auto client = adb::AdbClient::create(local.adb(), adb, kavro::testing::kGenerousLimit);
  ASSERT_TRUE(client);
  device::UsbDeviceInfo record;
  record.serial = phone->emulator_serial();
  record.state = "device";
  record.transport_id = "1";
  const auto refresh = [&](std::vector<device::UsbDeviceInfo> records) {
    return run(refresh_current_device_registry(local, std::move(records), *client));
  };
  ASSERT_TRUE(refresh({record}));
  ASSERT_TRUE(refresh({record}));
  // The fixture counts how often the scrcpy server path is requested. Releasing a phone asks for
  // it once, so the counter stands for the number of releases.
  EXPECT_EQ(server_path_asked.load(), 0) << "the same transport is no reconnection";
  // A new transport id under the same serial means a reconnection, so the count goes from 0 to 1.
  // The repeat below finds "2" already stored and leaves it at 1.
  record.transport_id = "2";
  ASSERT_TRUE(refresh({record}));
  EXPECT_EQ(server_path_asked.load(), 1);
  ASSERT_TRUE(refresh({record}));
  EXPECT_EQ(server_path_asked.load(), 1) << "released once per change of transport";
  auto without_id = record;
  // A missing id gives nothing to compare, so it must not be taken for a change of transport.
  without_id.transport_id.reset();
  ASSERT_TRUE(refresh({without_id}));
  EXPECT_EQ(server_path_asked.load(), 1);

  // Not listed this time but still answering "device": the entry stays. A phone that is gone
  // and an unlisted phone in another state leave.
  device::UsbDeviceInfo gone;
  gone.serial = "emulator-5990";
  gone.state = "device";
  device::UsbDeviceInfo offline;
  offline.serial = "emulator-5992";
  offline.state = "offline";
  // With a port recorded, the question about this serial reaches a running server, which does not
  // know the phone.
  ASSERT_TRUE(
      local.adb().transports().register_device_transport(gone.serial, adb::kPrivateServerPort));
  auto seeded = refresh({without_id, gone, offline});
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->size(), 3u);
  // An empty listing makes the refresh check the three stored entries again, and only the real
  // phone is left.
  auto kept = refresh({});
  ASSERT_TRUE(kept) << kept.error().message;
  ASSERT_EQ(kept->size(), 1u);
  // The surviving record is the stored one unchanged, still without a transport id.
  EXPECT_EQ((*kept)[0], without_id);
}

TEST_F(LocalSimulator, a_broken_registry_fails_every_later_discovery) {
  // The exception unwinds while the guard is held, and that marks the registry as broken for good.
  // The catch only lets the case go on: the next discovery has to report the registry as
  // unavailable instead of working on data that may be half changed.
  try {
    auto guard = local.devices().registry().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto found = run(discover_usb_devices(local));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, kUsbDeviceRegistryUnavailable);
}

} // namespace
} // namespace kavro::local
