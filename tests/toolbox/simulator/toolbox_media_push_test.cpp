// Pushing pictures and videos into a simulated phone's album.
#include "adb/runner.hpp"
#include "tests/toolbox/simulator/toolbox_fixture.hpp"
#include "toolbox/media_push.hpp"

#include <gmock/gmock.h>

namespace kavro::toolbox {
namespace {

using testing::error_of;
using testing::ToolboxSimulator;

// The values run 0, 7, 14 and so on up to 252, then wrap to 3 at index 37. As 7 and 256 share no
// factor, all 256 byte values occur before the pattern repeats, so a transfer that alters zeros,
// line ends or non-text bytes shows up.
std::vector<std::uint8_t> content(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 % 256);
  return bytes;
}

// Counts what remains in the local uploads folder; zero means the push has removed its temporary
// copy.
std::size_t uploads_left(const std::filesystem::path& root) {
  return testing::entries_in(root / kUploadsFolder);
}

TEST_F(ToolboxSimulator, media_lands_in_the_album_under_the_returned_path_and_is_scanned) {
  auto phone = add_phone("dev");
  ASSERT_NE(phone, nullptr);
  // adb's sync protocol carries at most 64 KiB in a data chunk, so 300000 bytes need at least five
  // and the joining of chunks is tested too.
  const auto bytes = content(300000);
  // The first name has characters that a shell or a URI treats specially, the second is not ASCII
  // and has an upper-case extension.
  for (const std::string name : {"a b's 100%#.png", "照片.JPG", "clip.mp4"}) {
    SCOPED_TRACE(name);
    // The record adds up over pushes; without clearing it the check for exactly one broadcast
    // would fail on the second name.
    phone->clear_record();
    auto pushed = run(upload_media_to_device(devices, "dev", name, bytes, std::nullopt, limits));
    ASSERT_TRUE(pushed) << pushed.error().message;
    EXPECT_THAT(*pushed, ::testing::StartsWith("/sdcard/DCIM/Corvantis/"));
    // The name follows a prefix and an underscore and is otherwise unchanged, so with nullopt .JPG
    // keeps its upper case.
    EXPECT_THAT(*pushed, ::testing::EndsWith("_" + name));
    const auto stored = phone->files().read(*pushed);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, std::string(bytes.begin(), bytes.end()));
    // The scanner is told of exactly the file that landed: its URI decodes to the returned path.
    const auto broadcasts = phone->record().broadcasts;
    ASSERT_EQ(broadcasts.size(), 1u);
    EXPECT_EQ(broadcasts[0].action, "android.intent.action.MEDIA_SCANNER_SCAN_FILE");
    EXPECT_EQ(broadcasts[0].path, *pushed) << broadcasts[0].uri;
    // adb itself reads the same bytes back from the returned path.
    const auto pulled_copy = temp / "pulled";
    // Each round pushes the same bytes, so a copy left from the round before would let a pull that
    // wrote nothing pass.
    std::filesystem::remove(pulled_copy);
    auto client = device::device_adb_client(devices.adb(), limits);
    ASSERT_TRUE(client) << client.error().message;
    // The toolbox addresses the phone by its id "dev", whereas adb knows it only by its serial.
    auto pulled = run(adb::run_adb_for_serial(*client, phone->emulator_serial(),
                                              {"pull", *pushed, pulled_copy.string()}));
    ASSERT_TRUE(pulled) << pulled.error().detail;
    EXPECT_EQ(kavro::testing::read_file(pulled_copy), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(uploads_left(root), 0u);
  }

  // With true in place of nullopt the extension comes back in lower case, .MP4 as .mp4, while the
  // space in the name stays.
  auto safe = run(upload_media_to_device(devices, "dev", "my holiday.MP4", bytes, true, limits));
  ASSERT_TRUE(safe) << safe.error().message;
  EXPECT_THAT(*safe, ::testing::EndsWith("_my holiday.mp4"));
}

// The faults hit different steps of the push, and after each the uploads folder must be empty
// again, whichever step failed.
TEST_F(ToolboxSimulator, every_failed_push_removes_its_copy) {
  phonesim::DeviceConfig config;
  auto phone = add_phone("dev", config);
  ASSERT_NE(phone, nullptr);
  const auto bytes = content(1000);
  EXPECT_EQ(
      error_of(run(upload_media_to_device(devices, "dev", "a.png", {}, std::nullopt, limits))),
      kMediaSize);
  EXPECT_EQ(
      error_of(run(upload_media_to_device(devices, "nope", "a.png", bytes, std::nullopt, limits))),
      "该设备不是本机当前连接的USB手机");

  // The album folder is made before anything is sent, so this fault stops the push early. The
  // error is a fixed text followed by adb's own detail, hence the comparison of the start only.
  phone->set_shell_fault("mkdir", phonesim::Fault{.exit_code = 1});
  EXPECT_THAT(
      error_of(run(upload_media_to_device(devices, "dev", "a.png", bytes, std::nullopt, limits))),
      ::testing::StartsWith(std::string(device::kAlbumFolderFailed) + ": adb failed"));
  EXPECT_EQ(uploads_left(root), 0u);

  phone->clear_faults();
  // The earlier fault must be cleared first, or the push would stop at mkdir and never reach the
  // scan broadcast, which is sent after the file has been transferred.
  phone->set_shell_fault("am", phonesim::Fault{.exit_code = 1});
  EXPECT_THAT(
      error_of(run(upload_media_to_device(devices, "dev", "a.png", bytes, std::nullopt, limits))),
      ::testing::StartsWith(std::string(device::kScanFailed) + ": adb failed"));
  EXPECT_EQ(uploads_left(root), 0u);

  phone->clear_faults();
  // Dropping only the sync service leaves shell commands working, so the folder is still made and
  // the transfer itself is what fails.
  phone->set_service_fault("sync:", phonesim::Fault{.drop = true});
  EXPECT_THAT(
      error_of(run(upload_media_to_device(devices, "dev", "a.png", bytes, std::nullopt, limits))),
      ::testing::StartsWith(std::string(device::kPushFailed) + ": "));
  EXPECT_EQ(uploads_left(root), 0u);

  // A phone that is up but not in its normal system (here: recovery) takes nothing.
  phonesim::DeviceConfig recovery;
  recovery.state = phonesim::State::recovery;
  auto rescued = add_phone("rescue", recovery);
  ASSERT_NE(rescued, nullptr);
  EXPECT_EQ(error_of(run(
                upload_media_to_device(devices, "rescue", "a.png", bytes, std::nullopt, limits))),
            device::kPhoneNotReady);
  EXPECT_EQ(uploads_left(root), 0u);
  // The refusal has to come before the transfer: nothing may have been written to the phone.
  EXPECT_TRUE(rescued->record().files.empty());
}

} // namespace
} // namespace kavro::toolbox
