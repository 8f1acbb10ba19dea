// The album push on a simulated phone through the real adb: each step is the one adb command it
// names, and a step the phone refuses reports adb's failure to the caller.
#include "device/album_push.hpp"
#include "device/media_names.hpp"
#include "tests/device/simulator/phone_fixture.hpp"

#include <functional>
#include <gmock/gmock.h>

namespace kavro::device {
namespace {

using testing::PhoneSimulator;

constexpr std::string_view kFolder = "/sdcard/DCIM/AlbumPushTest";

class AlbumPushSimulator : public PhoneSimulator {
protected:
  void SetUp() override {
    PhoneSimulator::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    phone = add_phone("dev");
    ASSERT_NE(phone, nullptr);
    local_file = temp / "clip one.mp4";
    kavro::testing::write_file(local_file, "album push bytes");
  }

  AlbumPush album() {
    auto client = device_adb_client(devices.adb(), limits);
    EXPECT_TRUE(client) << client.error().message;
    return AlbumPush(*client, phone->emulator_serial());
  }

  std::unique_ptr<phonesim::Device> phone;
  std::filesystem::path local_file;
};

TEST_F(AlbumPushSimulator, a_file_goes_in_under_its_final_name_and_the_scanner_is_told_of_it) {
  const AlbumPush push = album();
  const std::string partial = std::string(kFolder) + "/a b's #1.mp4.part";
  const std::string final_path = std::string(kFolder) + "/a b's #1.mp4";
  ASSERT_TRUE(run(push.make_folder(kFolder)));
  ASSERT_TRUE(run(push.push_path(local_file.string(), partial)));
  EXPECT_EQ(phone->files().read(partial), "album push bytes");
  ASSERT_TRUE(run(push.give_final_name(partial, final_path)));
  EXPECT_FALSE(phone->files().read(partial).has_value());
  EXPECT_EQ(phone->files().read(final_path), "album push bytes");

  // Both addresses reach the phone's shell as one word and name the file that landed.
  for (const std::string& address :
       {build_media_scan_uri(final_path), media_scan_address(final_path)}) {
    SCOPED_TRACE(address);
    phone->clear_record();
    ASSERT_TRUE(run(push.broadcast_scan(address)));
    const auto broadcasts = phone->record().broadcasts;
    ASSERT_EQ(broadcasts.size(), 1u);
    EXPECT_EQ(broadcasts[0].action, kMediaScanAction);
    EXPECT_EQ(broadcasts[0].path, final_path) << broadcasts[0].uri;
  }
}

TEST_F(AlbumPushSimulator, the_first_step_the_phone_refuses_is_the_one_that_fails) {
  struct Case {
    const char* name;
    std::function<void(phonesim::Device&)> fault;
    // The step that fails: 0 the folder, 1 the push, 2 the final name, 3 the scan.
    int failing_step;
  };
  // The failed push last: the dropped connection takes the phone with it.
  const Case cases[] = {
      {"a refused folder",
       [](phonesim::Device& p) { p.set_shell_fault("mkdir", phonesim::Fault{.exit_code = 1}); }, 0},
      {"a refused rename",
       [](phonesim::Device& p) { p.set_shell_fault("mv", phonesim::Fault{.exit_code = 1}); }, 2},
      {"a refused broadcast",
       [](phonesim::Device& p) { p.set_shell_fault("am", phonesim::Fault{.exit_code = 1}); }, 3},
      {"a failed push",
       [](phonesim::Device& p) { p.set_service_fault("sync:", phonesim::Fault{.drop = true}); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phone->clear_faults();
    phone->clear_record();
    c.fault(*phone);
    const AlbumPush push = album();
    const std::string partial = std::string(kFolder) + "/" + c.name + ".part";
    const std::string final_path = std::string(kFolder) + "/" + c.name + ".mp4";
    // The steps in their order up to the first that fails, as every caller takes them.
    int failed = -1;
    if (!run(push.make_folder(kFolder)))
      failed = 0;
    else if (!run(push.push_path(local_file.string(), partial)))
      failed = 1;
    else if (!run(push.give_final_name(partial, final_path)))
      failed = 2;
    else if (!run(push.broadcast_scan(build_media_scan_uri(final_path))))
      failed = 3;
    EXPECT_EQ(failed, c.failing_step);
    // A fault that replaces only an exit status still lets the command run; a folder or a push
    // that failed never leaves a file under the final name.
    if (c.failing_step < 2)
      EXPECT_FALSE(phone->files().read(final_path).has_value());
  }
}

TEST(AlbumPushArguments, a_descriptor_push_names_the_descriptor_inside_adb) {
  EXPECT_EQ(descriptor_push_args(7, "/sdcard/DCIM/Kavro/x.mp4.part"),
            (std::vector<std::string>{"push", "/proc/self/fd/7", "/sdcard/DCIM/Kavro/x.mp4.part"}));
}

} // namespace
} // namespace kavro::device
