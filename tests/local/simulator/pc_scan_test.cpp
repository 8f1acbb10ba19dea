// The full status scan of this PC against the real adb and simulated phones.
#include "local/detail/pc_scan.hpp"
#include "tests/local/simulator/local_fixture.hpp"

#include <gmock/gmock.h>
#include <mutex>

namespace kavro::local {
namespace {

using namespace std::chrono_literals;
using testing::LocalSimulator;

// A phone whose window manager and input service report the given density and orientation line.
void report_screen(phonesim::Device& phone, std::string density, std::string orientation_line) {
  // The size comes from the phone's own configuration, while the density text is passed through as
  // given, so a case can supply malformed output. Both handlers copy their text because they run
  // long after this function has returned.
  phone.add_command("wm", [density](phonesim::CommandIo& io) {
    if (io.args().size() == 2 && io.args()[1] == "size") {
      io.out("Physical size: " + io.device().wm_size() + "\n");
      return 0;
    }
    if (io.args().size() == 2 && io.args()[1] == "density") {
      io.out(density);
      return 0;
    }
    return 1;
  });
  phone.add_command("dumpsys", [orientation_line](phonesim::CommandIo& io) {
    // Only the exact call "dumpsys input" is answered. Any other form exits with 1, as a failed
    // command would.
    if (io.args().size() != 2 || io.args()[1] != "input")
      return 1;
    io.out("INPUT MANAGER (dumpsys input)\n  Viewport:\n" + orientation_line);
    return 0;
  });
}

class PcScan : public LocalSimulator {
protected:
  PcScan() { private_server_at_start = true; }
  // A failed scan is recorded as a test failure and yields an empty status, so callers can go on
  // without reading a result that holds no value.
  LocalHostStatus scan() {
    auto status = run(scan_pc_status(local));
    EXPECT_TRUE(status) << status.error().message;
    return status ? *status : LocalHostStatus{};
  }
};

TEST_F(PcScan, reads_the_properties_of_an_online_phone_and_none_of_another) {
  phonesim::DeviceConfig config;
  config.properties["ro.product.manufacturer"] = "Kavro";
  config.properties["ro.product.model"] = "Sim Phone";
  config.properties["ro.build.version.release"] = "  \n";
  // The handler puts "Physical size: " in front, so this value becomes two lines, physical and
  // override. The scan is expected to give 1080 by 2400 from the first.
  config.wm_size = "1080x2400\nOverride size: 720x1600";
  auto phone = add_phone(adb::kPrivateServerPort, {}, config);
  ASSERT_NE(phone, nullptr);
  // Density works the other way round from size: the last word of the output counts, so the
  // override of 400 wins over 440.
  report_screen(*phone, "Physical density: 440\nOverride density: 400\n",
                "      SurfaceOrientation: 1\n");
  phonesim::DeviceConfig locked;
  locked.state = phonesim::State::unauthorized;
  auto unauthorized = add_phone(adb::kPrivateServerPort, {}, locked, "unauthorized");
  ASSERT_NE(unauthorized, nullptr);

  const auto status = scan();
  EXPECT_FALSE(status.configured);
  EXPECT_FALSE(status.scan_error);
  ASSERT_EQ(status.devices.size(), 2u);
  for (const auto& info : status.devices) {
    // The server assigns the transport id, so the expected text borrows it from the result.
    // Everything else is compared literally.
    const std::string transport = info.transport_id.value_or("?");
    // A phone that is not online keeps its place in the list with the fields the server reports,
    // and the rest are null because it is not probed.
    if (info.serial == unauthorized->emulator_serial()) {
      EXPECT_EQ(json::write_record(info),
                "{\"serial\":\"" + info.serial +
                    "\",\"state\":\"unauthorized\",\"transport_id\":\"" + transport +
                    "\",\"usb_path\":null,\"manufacturer\":null,\"model\":null,"
                    "\"android_version\":null,\"width\":null,\"height\":null,\"dpi\":null,"
                    "\"orientation\":null}");
      continue;
    }
    // A blank release reads as none; the first size line wins; the last density word.
    EXPECT_EQ(json::write_record(info),
              "{\"serial\":\"" + info.serial + "\",\"state\":\"device\",\"transport_id\":\"" +
                  transport +
                  "\",\"usb_path\":null,\"manufacturer\":\"Kavro\",\"model\":\"Sim Phone\","
                  "\"android_version\":null,\"width\":1080,\"height\":2400,\"dpi\":400,"
                  "\"orientation\":1}");
  }
}

TEST_F(PcScan, leaves_unreadable_density_and_orientation_empty) {
  auto phone = add_phone(adb::kPrivateServerPort);
  ASSERT_NE(phone, nullptr);
  struct Case {
    const char* density;
    const char* orientation_line;
    std::optional<std::uint32_t> dpi;
    std::optional<std::uint8_t> orientation;
  };
  // In the first case the last word is "none", so there is no density at all and no return to 440,
  // and 300 does not fit the 8-bit orientation. The second shows that a leading plus sign is
  // accepted. In the third, output without the expected text leaves both fields empty and the scan
  // still succeeds.
  const Case cases[] = {
      {"Physical density: 440\nOverride density: none\n", "  SurfaceOrientation: 300\n",
       std::nullopt, std::nullopt},
      {"Physical density: 480\n", "  SurfaceOrientation: +1\n", 480, 1},
      {"", "  no orientation here\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The handlers are replaced on the same phone each round, so a value left over from an earlier
    // round would show up as a mismatch.
    report_screen(*phone, c.density, c.orientation_line);
    const auto status = scan();
    ASSERT_EQ(status.devices.size(), 1u);
    EXPECT_EQ(status.devices[0].dpi, c.dpi) << c.density;
    EXPECT_EQ(status.devices[0].orientation, c.orientation) << c.orientation_line;
  }
}

TEST_F(PcScan, probes_at_most_twelve_phones_at_once) {
  struct InFlight {
    std::mutex lock;
    int now = 0;
    int most = 0;
  };
  // The handlers of all phones update this one counter and may run at the same time, so they share
  // ownership of it and guard it with its lock.
  auto in_flight = std::make_shared<InFlight>();
  std::vector<std::unique_ptr<phonesim::Device>> phones;
  // Thirteen is one more than the limit, so at least one phone has to wait for another to finish.
  for (int i = 0; i < 13; ++i) {
    auto phone = add_phone(adb::kPrivateServerPort);
    ASSERT_NE(phone, nullptr);
    phone->add_command("getprop", [in_flight](phonesim::CommandIo& io) {
      {
        std::lock_guard lock(in_flight->lock);
        // The count goes up before the comparison, so the peak includes this call: with 3 running,
        // a fourth raises it to 4.
        in_flight->most = std::max(in_flight->most, ++in_flight->now);
      }
      // The wait happens outside the lock. Held through it, the lock would let one handler in at a
      // time and the peak could not rise above 1.
      io.wait_for(150ms);
      std::lock_guard lock(in_flight->lock);
      --in_flight->now;
      io.out("value\n");
      return 0;
    });
    phones.push_back(std::move(phone));
  }
  const auto status = scan();
  ASSERT_EQ(status.devices.size(), 13u);
  // Every phone must carry the value, including the one that had to wait: the limit delays probes
  // but drops none.
  for (const auto& info : status.devices)
    EXPECT_EQ(info.model, "value");
  std::lock_guard lock(in_flight->lock);
  // The upper bound alone would also pass if phones were probed one by one, so the next check
  // requires a real overlap.
  EXPECT_LE(in_flight->most, 12);
  EXPECT_GT(in_flight->most, 1) << "the probes of different phones overlap";
}

TEST_F(PcScan, reports_a_missing_adb_inside_the_status_and_a_broken_configuration_as_failure) {
  const auto missing = temp.path() / "no-adb";
  // This replaces the path after SetUp has prepared its endpoint, so only the scan meets the
  // missing file. The scan still succeeds and carries the error inside the status.
  local.tool_paths().adb = [missing]() -> Result<std::filesystem::path> { return missing; };
  auto status = scan();
  EXPECT_TRUE(status.devices.empty());
  EXPECT_EQ(status.scan_error, "adb binary missing: " + missing.string());
  EXPECT_EQ(local_host_status_to_json(status),
            "{\"configured\":false,\"devices\":[],\"scan_error\":\"adb binary missing: " +
                missing.string() + "\"}");

  std::filesystem::create_directories(root / "config");
  // Adb is still missing at this point, yet the result is now a failure about the configuration. A
  // broken file therefore outranks a scan error and is not reported as "not configured".
  std::ofstream(root / "config/host-config.json") << "{not json";
  auto broken = run(scan_pc_status(local));
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message, ::testing::StartsWith("总部主机配置无效: "));
}

} // namespace
} // namespace kavro::local
