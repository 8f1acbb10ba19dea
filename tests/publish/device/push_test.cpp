// Transfers end to end: the real adb server of a private endpoint, simulated phones, the asset
// library's real database and files.
#include "core/crypto.hpp"
#include "publish/detail/transfer_job.hpp"
#include "tests/publish/device/device_push_fixture.hpp"

#include <gtest/gtest.h>

namespace kavro::publish {
namespace {

using namespace std::chrono_literals;
using assets::testing::eventually;
using testing::DevicePushTest;
using testing::sample_asset;

TEST_F(DevicePushTest, the_file_lands_whole_under_its_final_name_and_is_scanned) {
  // Multiplying by 7 and wrapping at 256 runs through all byte values: index 0 gives 3, index 1
  // gives 10 (a newline), index 37 gives 262, stored as 6. A push that altered line ends or
  // stopped at a zero byte would change the digest.
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7 + 3);
  const std::string id = transfer({transferable_asset(content, "clip.MP4")}).at(0);
  ASSERT_TRUE(eventually([&] { return transfer_ended(id); }));
  // The remote name is the transfer id plus the asset's extension with its case kept, not the
  // asset's own name.
  const std::string final_path = "/sdcard/DCIM/Kavro/" + id + ".MP4";
  const json::Value stored = stored_document("transfer_tasks", id);
  EXPECT_EQ(stored["status"], "SUCCESS") << stored.dump();
  EXPECT_EQ(stored["remotePath"], final_path);
  EXPECT_EQ(stored["progress"], 100);
  EXPECT_EQ(stored["bytes"], content.size());
  const auto landed = phone->files().read(final_path);
  ASSERT_TRUE(landed.has_value());
  EXPECT_EQ(crypto::sha256_hex(*landed), crypto::sha256_hex(content));
  EXPECT_FALSE(phone->files().stat(final_path + ".part").has_value());
  const auto events = events_of(id);
  EXPECT_EQ(events.front()["status"], "TRANSFERRING");
  // transfer_ended has already waited for the last event, so this comparison does not race with
  // the job's sending it.
  EXPECT_EQ(events.back(), stored);
  bool scanned = false;
  // The closing quote is part of the searched text, so a scan of the ".part" path would not match.
  for (const auto& line : phone->record().shell)
    scanned = scanned || line.line.find("MEDIA_SCANNER_SCAN_FILE -d 'file://" + final_path + "'") !=
                             std::string::npos;
  EXPECT_TRUE(scanned);
}

TEST_F(DevicePushTest, two_push_at_once_and_a_cancel_kills_the_push_and_removes_its_part) {
  // Each file is 64 times this rate, which keeps the pushes under way while the test looks at them
  // and cancels one.
  phone->set_sync_rate(64 * 1024);
  const std::string content(4 * 1024 * 1024, 'x');
  const auto ids =
      transfer({transferable_asset(content, "a.mp4"), transferable_asset(content, "b.mp4"),
                transferable_asset(content, "c.mp4")});
  ASSERT_EQ(ids.size(), 3u);
  // The third status means something only once the first two hold the permits; before that, all
  // three could be waiting.
  ASSERT_TRUE(eventually(
      [&] { return status(ids[0]) == "TRANSFERRING" && status(ids[1]) == "TRANSFERRING"; }));
  EXPECT_EQ(status(ids[2]), "WAITING") << "two permits only";
  // The first push is under way: its partial file is growing on the phone.
  const std::string part = "/sdcard/DCIM/Kavro/" + ids[0] + ".mp4.part";
  // Cancelling before the partial file exists would let the check for its removal pass without
  // proving anything.
  ASSERT_TRUE(eventually([&] {
    const auto info = phone->files().stat(part);
    return info && info->size > 0;
  }));
  EXPECT_EQ(invoke("asset_transfer_cancel", R"({"id":")" + ids[0] + "\"}"),
            shell::Reply::success("null"));
  // The command's reply is not taken as the end of the job, so the test waits for the stored
  // outcome and its event.
  ASSERT_TRUE(eventually([&] { return transfer_ended(ids[0]); }));
  EXPECT_EQ(status(ids[0]), "CANCELLED");
  EXPECT_FALSE(phone->files().stat(part).has_value()) << "the partial file was removed";
  EXPECT_FALSE(phone->files().stat("/sdcard/DCIM/Kavro/" + ids[0] + ".mp4").has_value());
  ASSERT_TRUE(eventually([&] { return status(ids[2]) == "TRANSFERRING"; }))
      << "the waiting one takes the freed permit";
  // Left alone, these slow pushes would keep TearDown waiting for the job count to reach zero.
  for (const auto& id : {ids[1], ids[2]})
    EXPECT_EQ(invoke("asset_transfer_cancel", R"({"id":")" + id + "\"}"),
              shell::Reply::success("null"));
  for (const auto& id : ids)
    ASSERT_TRUE(eventually([&] { return transfer_ended(id); }));
}

// The faulty mkdir makes the folder step fail. The reason is read from the stored row, and the
// phone's record must hold no SEND, the sync request that opens a file push.
TEST_F(DevicePushTest, a_folder_the_phone_refuses_fails_before_any_push) {
  phone->set_shell_fault("mkdir", phonesim::Fault{.exit_code = 1});
  const std::string id = transfer({transferable_asset("abc", "notes.txt")}).at(0);
  ASSERT_TRUE(eventually([&] { return transfer_ended(id); }));
  EXPECT_EQ(stored_document("transfer_tasks", id)["error"], kPhoneFolderNotWritable);
  for (const auto& op : phone->record().files)
    EXPECT_NE(op.op, "SEND") << op.path;
}

} // namespace
} // namespace kavro::publish
