// Device files, picture previews and the Wi-Fi switch on simulated phones.
#include "core/async/runtime.hpp"
#include "core/json/record.hpp"
#include "device/device_guard.hpp"
#include "device/local_device_map.hpp"
#include "tests/adb/adb_test_support.hpp"
#include "tests/toolbox/simulator/toolbox_fixture.hpp"
#include "toolbox/detail/device_files.hpp"
#include "toolbox/detail/device_info.hpp"
#include "toolbox/detail/wireless_switch.hpp"

#include <algorithm>
#include <gmock/gmock.h>
#include <string>

namespace kavro::toolbox {
namespace {

using testing::ToolboxSimulator;

using testing::entries_in;
using testing::error_of;

// Drives file listing, picture previews and the switch from USB to Wi-Fi on simulated phones, and
// checks each answer together with what is left behind: staged files, the stored map, the serial
// the map gives and the phone's own record. The switch finds the phone's address, puts it in TCP
// mode, connects, compares identities and only then changes the map. Tests that fail it at the
// connect or at the identity check therefore expect the USB serial to be still in place.
TEST_F(ToolboxSimulator, folders_are_listed_and_files_described_with_literal_paths) {
  auto phone = add_phone("dev");
  ASSERT_NE(phone, nullptr);
  auto& files = phone->files();
  // Spaces, angle brackets and parentheses all mean something to a shell, so the listing works
  // only if the path arrives there as plain text.
  ASSERT_TRUE(files.write("/sdcard/My <Pics> (1)/b.JPG", "xyz"));
  ASSERT_TRUE(files.write("/sdcard/My <Pics> (1)/.nomedia", ""));
  ASSERT_TRUE(files.make_dirs("/sdcard/My <Pics> (1)/Album"));

  auto listed = run(list_local_device_files(devices, "dev", "/sdcard/My <Pics> (1)/", limits));
  ASSERT_TRUE(listed) << listed.error().message;
  std::string written;
  json::Writer writer(written);
  json::Codec<std::vector<DeviceFileEntry>>::write(writer, *listed);
  // The folder comes before the files, the hidden file is included, and the trailing slash of the
  // requested path is not doubled in the entries' paths.
  EXPECT_EQ(written, "[{\"name\":\"Album\",\"path\":\"/sdcard/My <Pics> (1)/Album\","
                     "\"isDirectory\":true},{\"name\":\".nomedia\",\"path\":\"/sdcard/My <Pics> "
                     "(1)/.nomedia\",\"isDirectory\":false},{\"name\":\"b.JPG\",\"path\":"
                     "\"/sdcard/My <Pics> (1)/b.JPG\",\"isDirectory\":false}]");

  auto info =
      run(query_local_device_file_info(devices, "dev", "/sdcard/My <Pics> (1)/b.JPG", limits));
  ASSERT_TRUE(info) << info.error().message;
  // The size 3 is the length of "xyz". The extension is lowercased to "jpg", while the name and
  // path keep "JPG".
  EXPECT_EQ(json::write_record(*info),
            "{\"name\":\"b.JPG\",\"path\":\"/sdcard/My <Pics> (1)/b.JPG\",\"size\":3,"
            "\"kind\":\"图片\",\"extension\":\"jpg\"}");

  EXPECT_THAT(error_of(run(list_local_device_files(devices, "dev", "/sdcard/none", limits))),
              ::testing::StartsWith("读取设备目录失败: adb failed: "));
  // A semicolon makes the path invalid, although the brackets and spaces above are accepted.
  EXPECT_EQ(error_of(run(list_local_device_files(devices, "dev", "/sdcard/a;b", limits))),
            kInvalidDeviceFilePath);
  EXPECT_EQ(error_of(run(list_local_device_files(devices, "nope", "/sdcard", limits))),
            device::kNotLocalDevice);
}

TEST_F(ToolboxSimulator, previews_fetch_whole_pictures_within_the_limit_and_leave_no_staging) {
  auto phone = add_phone("dev");
  ASSERT_NE(phone, nullptr);
  auto& files = phone->files();
  // The sizes sit on the edges of the range: exactly kMaxPreviewBytes is accepted, while one byte
  // more and an empty file are refused.
  std::string picture(kMaxPreviewBytes, '\0');
  // The bytes run 0, 131, 11, 142 and so on, and repeat only after 251. As 251 is no divisor of a
  // power of two, a lost or repeated block of such a size shifts the pattern and shows in the
  // comparison. The values also include zero and newline bytes, which a text transfer could
  // damage.
  for (std::size_t i = 0; i < picture.size(); ++i)
    picture[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(files.write("/sdcard/DCIM/max.png", picture));
  ASSERT_TRUE(files.write("/sdcard/DCIM/over.png", std::string(kMaxPreviewBytes + 1, 'x')));
  ASSERT_TRUE(files.write("/sdcard/DCIM/empty.jpg", ""));
  ASSERT_TRUE(files.make_dirs("/sdcard/DCIM/folder.png/inside"));
  ASSERT_TRUE(files.write("/sdcard/DCIM/folder.png/inside/a.txt", "a"));
  const auto staging = root / kPreviewFolder;

  auto fetched = run(read_local_device_image(devices, "dev", "/sdcard/DCIM/max.png", limits));
  ASSERT_TRUE(fetched) << fetched.error().message;
  ASSERT_EQ(fetched->size(), picture.size());
  // The cast is needed where char is signed: byte 200 would be -56 there and never equal the
  // fetched 200.
  EXPECT_TRUE(std::equal(fetched->begin(), fetched->end(), picture.begin(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
  EXPECT_EQ(entries_in(staging), 0u);

  // The successful fetch above recorded a RECV of its own, so the record must be emptied before
  // the refusals are checked.
  phone->clear_record();
  EXPECT_EQ(error_of(run(read_local_device_image(devices, "dev", "/sdcard/DCIM/over.png", limits))),
            kImageOutOfBounds);
  EXPECT_EQ(
      error_of(run(read_local_device_image(devices, "dev", "/sdcard/DCIM/empty.jpg", limits))),
      kImageOutOfBounds);
  // Refused by size alone: no file transfer started.
  for (const auto& op : phone->record().files)
    EXPECT_NE(op.op, "RECV");

  // A phone folder named like a picture never becomes a folder in the staging area.
  EXPECT_THAT(
      error_of(run(read_local_device_image(devices, "dev", "/sdcard/DCIM/folder.png", limits))),
      ::testing::StartsWith(std::string(kImagePullFailed) + ": "));
  EXPECT_EQ(entries_in(staging), 0u);

  // A picture that changed size between the size query and the transfer is not shown.
  ASSERT_TRUE(files.write("/sdcard/DCIM/small.png", "12345"));
  // The file holds 5 bytes but the size query now says 6, so the transfer succeeds and the length
  // check after it fails. This command stays in place for the next case too.
  phone->add_command("stat", [](phonesim::CommandIo& io) {
    io.out("6\n");
    return 0;
  });
  EXPECT_EQ(
      error_of(run(read_local_device_image(devices, "dev", "/sdcard/DCIM/small.png", limits))),
      kImageIncomplete);
  EXPECT_EQ(entries_in(staging), 0u);
  // A transfer that breaks off leaves nothing behind either.
  phone->set_service_fault("sync:", phonesim::Fault{.drop = true});
  EXPECT_THAT(
      error_of(run(read_local_device_image(devices, "dev", "/sdcard/DCIM/small.png", limits))),
      ::testing::StartsWith(std::string(kImagePullFailed) + ": "));
  EXPECT_EQ(entries_in(staging), 0u);
  phone->clear_faults();

  // Neither this file nor the next was written to the phone, yet neither error speaks of a missing
  // file: the extension and the path are what is refused.
  EXPECT_EQ(error_of(run(read_local_device_image(devices, "dev", "/sdcard/DCIM/a.gif", limits))),
            kNotPreviewable);
  EXPECT_EQ(error_of(run(read_local_device_image(devices, "dev", "/sdcard/../x.png", limits))),
            kInvalidDeviceImagePath);
}

class ToolboxWireless : public ToolboxSimulator {
protected:
  // Another phone answering at 127.0.0.2:5555, where the USB phone's Wi-Fi side would be.
  std::unique_ptr<phonesim::Device> other_phone_on_wifi(phonesim::DeviceConfig config = {}) {
    // Address and port are set over whatever the caller passed, so a test chooses the phone's
    // identity but not where it answers.
    config.address = "127.0.0.2";
    config.port = 5555;
    auto phone = phonesim::Device::start(std::move(config));
    if (!phone) {
      // A failed start is recorded and answered with null, so callers must check the pointer
      // before using it.
      ADD_FAILURE() << phone.error().message;
      return nullptr;
    }
    return std::move(*phone);
  }

  // Reads the file itself, not the map in memory, because a failed save can leave the two
  // different.
  std::string stored_map() const {
    return kavro::testing::read_file(root / "local-device-map.json");
  }
};

TEST_F(ToolboxWireless, switches_a_usb_phone_to_its_verified_wifi_serial_and_saves_the_map) {
  // The phone answers at 127.0.0.2:5555 itself once tcpip put it in TCP mode.
  auto usb = add_phone("dev");
  ASSERT_NE(usb, nullptr);
  auto switched = run(convert_local_usb_to_wireless(devices, "dev", limits));
  ASSERT_TRUE(switched) << switched.error().message;
  EXPECT_EQ(*switched, "无线连接 127.0.0.2:5555 已验证成功，现在可以拔掉USB线");
  EXPECT_EQ(stored_map(), "{\"dev\":\"127.0.0.2:5555\"}");
  EXPECT_EQ(**devices.map().serial_for("dev"), "127.0.0.2:5555");
  EXPECT_EQ(usb->wifi_port(), 5555);
  EXPECT_GE(usb->record().connections, 2); // the USB side and the Wi-Fi side

  // The same id "dev" now leads to the Wi-Fi serial, so later commands need no change. A second
  // switch is refused instead of being repeated.
  auto info = run(query_local_device_info(devices, "dev", limits));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->serial, "127.0.0.2:5555");
  EXPECT_EQ(error_of(run(convert_local_usb_to_wireless(devices, "dev", limits))), kAlreadyWireless);
}

TEST_F(ToolboxWireless, a_phone_without_an_android_id_is_known_by_its_serial_number) {
  phonesim::DeviceConfig config;
  // Android's settings tool prints the text "null" for a value that is not set, so this counts as
  // having no id. The serial number, equal on both connections, then proves that it is the same
  // phone.
  config.secure_settings["android_id"] = "null";
  config.properties["ro.serialno"] = "SIM123";
  auto usb = add_phone("dev", config);
  ASSERT_NE(usb, nullptr);
  EXPECT_EQ(*run(convert_local_usb_to_wireless(devices, "dev", limits)),
            "无线连接 127.0.0.2:5555 已验证成功，现在可以拔掉USB线");
  EXPECT_EQ(stored_map(), "{\"dev\":\"127.0.0.2:5555\"}");
}

TEST_F(ToolboxWireless, a_map_that_cannot_be_saved_fails_the_switch_and_keeps_the_stored_file) {
  auto usb = add_phone("dev");
  ASSERT_NE(usb, nullptr);
  // A folder in the file's place: the rename over it fails.
  std::filesystem::create_directories(root / "local-device-map.json" / "taken");
  auto switched = run(convert_local_usb_to_wireless(devices, "dev", limits));
  EXPECT_FALSE(switched);
  EXPECT_TRUE(std::filesystem::is_directory(root / "local-device-map.json" / "taken"));
  // No half-finished save stays behind under the temporary name.
  EXPECT_FALSE(std::filesystem::exists(root / "local-device-map.json.tmp"));
  // The phone is already reached over Wi-Fi; only the stored map is behind.
  EXPECT_EQ(**devices.map().serial_for("dev"), "127.0.0.2:5555");
}

// The switch runs on a thread that serves other work too. Which server took the phone's new
// serial after the connect is learnt by probing ports, and no probe of the switch runs on that
// thread: each waits up to its limit for a port that does not answer.
TEST_F(ToolboxWireless, no_probe_of_the_switch_runs_on_the_thread_that_runs_it) {
  auto usb = add_phone("dev");
  ASSERT_NE(usb, nullptr);
  // The recording probe goes into the shared private adb before the switch starts, so that the
  // switch's probes are seen.
  const adb::testing::ProbingThreads probing;
  adb::testing::probe_ports_with(kavro::testing::test_private_adb(), probing.probe());
  // A single thread with a name of its own makes the name enough to tell whether a probe ran
  // there.
  async::Runtime switching{{.threads = 1, .thread_name = "switching"}};
  auto switched =
      async::testing::block_on(switching, convert_local_usb_to_wireless(devices, "dev", limits));
  ASSERT_TRUE(switched) << switched.error().message;
  const auto names = probing.names();
  // Without this check, a switch that probed nothing at all would pass the count below.
  EXPECT_FALSE(names.empty());
  EXPECT_EQ(std::count(names.begin(), names.end(), "switching"), 0)
      << "a port was probed on the thread that runs the switch";
}

// The usb fields describe the phone on the cable, the wifi fields the one that answers at its
// address. `name` becomes part of the test's name, so GoogleTest allows only letters, digits and
// underscores in it.
struct IdentityCase {
  const char* name;
  std::string usb_id;
  std::string wifi_id;
  std::string usb_serialno;
  std::string wifi_serialno;
};

class ToolboxWirelessIdentity : public ToolboxWireless,
                                public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(ToolboxWirelessIdentity, another_phone_at_the_address_leaves_the_map_unchanged) {
  const auto& c = GetParam();
  phonesim::DeviceConfig usb_config;
  usb_config.secure_settings["android_id"] = c.usb_id;
  usb_config.properties["ro.serialno"] = c.usb_serialno;
  usb_config.wifi_listen = false;
  auto usb = add_phone("dev", usb_config);
  ASSERT_NE(usb, nullptr);
  phonesim::DeviceConfig wifi_config;
  wifi_config.secure_settings["android_id"] = c.wifi_id;
  wifi_config.properties["ro.serialno"] = c.wifi_serialno;
  auto wifi = other_phone_on_wifi(wifi_config);
  ASSERT_NE(wifi, nullptr);
  EXPECT_EQ(error_of(run(convert_local_usb_to_wireless(devices, "dev", limits))),
            kIdentityMismatch);
  // The map is unchanged in memory, and no file exists because nothing was saved.
  EXPECT_EQ(**devices.map().serial_for("dev"), usb->emulator_serial());
  EXPECT_FALSE(std::filesystem::exists(root / "local-device-map.json"));
}

// In the first case the serial numbers agree on "A" but the Android ids differ, and the ids win.
// In the second both ids are missing and "A" differs from "B". In the third everything is empty on
// both sides: equal blanks do not count as a match.
INSTANTIATE_TEST_SUITE_P(
    Phones, ToolboxWirelessIdentity,
    ::testing::Values(IdentityCase{"other_android_id", "9774d56d682e549c", "1111111111111111", "A",
                                   "A"},
                      IdentityCase{"no_id_other_serial_number", "null", "null", "A", "B"},
                      IdentityCase{"no_id_no_serial_number", "", "", "", ""}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return info.param.name; });

TEST_F(ToolboxWireless, a_phone_without_a_lan_address_stays_on_usb) {
  phonesim::DeviceConfig config;
  // The default route runs over mobile data (rmnet0) and names no source address, so there is no
  // LAN address to connect to.
  config.ip_route = "default via 10.0.0.1 dev rmnet0\n";
  auto usb = add_phone("dev", config);
  ASSERT_NE(usb, nullptr);
  EXPECT_EQ(error_of(run(convert_local_usb_to_wireless(devices, "dev", limits))), kNoLanAddress);
  // The word after `src` is not an IP address, so it is refused like a missing one.
  usb->edit_config([](phonesim::DeviceConfig& c) { c.ip_route = "x src 10;reboot\n"; });
  EXPECT_EQ(error_of(run(convert_local_usb_to_wireless(devices, "dev", limits))), kNoLanAddress);
  // Without an address the switch stops early: the phone was never asked to enter TCP mode.
  const auto services = usb->record().services;
  EXPECT_TRUE(std::none_of(services.begin(), services.end(),
                           [](const std::string& s) { return s.starts_with("tcpip:"); }));
  // Nothing answers at the address: connect fails and the USB serial stays.
  usb->edit_config([](phonesim::DeviceConfig& c) {
    // This address is well formed, so the switch gets past the address check and fails only when
    // it tries to reach the phone.
    c.ip_route = "default via 127.0.0.1 dev wlan0 src 127.0.0.3\n";
  });
  // Either text is accepted, since the failure may show in the connect or in the check that
  // follows it.
  EXPECT_THAT(error_of(run(convert_local_usb_to_wireless(devices, "dev", limits))),
              ::testing::AnyOf(::testing::StartsWith(std::string(kConnectFailed)),
                               ::testing::StartsWith(std::string(kWirelessCheckFailed))));
  EXPECT_EQ(**devices.map().serial_for("dev"), usb->emulator_serial());
}

} // namespace
} // namespace kavro::toolbox
