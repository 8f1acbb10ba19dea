// adb push and pull through the sync service and the virtual file system.

#include "core/crypto.hpp"
#include "peers/phonesim_test/phonesim_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <gmock/gmock.h>
#include <random>

namespace kavro::phonesim::testing {
namespace {

using ::testing::HasSubstr;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Larger than both the transport's payload limit and the sync data chunk, so that pushing and
// pulling it crosses several WRTE packets and several DATA messages.
std::string sample_bytes(std::size_t size = 700 * 1024) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}

TEST_F(phonesim_adb, push_and_pull_round_trip_through_sync) {
  auto phone = add_phone();
  ASSERT_NE(phone, nullptr);
  const auto local = server_->folder() / "server.jar";
  const std::string content = sample_bytes();
  write_file(local, content);

  const auto pushed =
      adb_for(*phone, {"push", local.string(), "/data/local/tmp/zelt-scrcpy-server.jar"});
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  EXPECT_EQ(phone->files().read("/data/local/tmp/zelt-scrcpy-server.jar"), content);
  EXPECT_EQ(shell(*phone, {"test", "-s", "/data/local/tmp/zelt-scrcpy-server.jar"}).exit_code, 0);

  const auto record = phone->record();
  const auto send = std::find_if(record.files.begin(), record.files.end(),
                                 [](const FileOp& op) { return op.op == "SEND"; });
  ASSERT_NE(send, record.files.end());
  EXPECT_EQ(send->path, "/data/local/tmp/zelt-scrcpy-server.jar");
  EXPECT_EQ(send->mode & 0170000, 0100000U); // a regular file
  EXPECT_EQ(send->content, content);
  EXPECT_EQ(send->size, content.size());
  EXPECT_EQ(send->sha256, crypto::sha256_hex(content));

  const auto back = server_->folder() / "back.jar";
  const auto pulled =
      adb_for(*phone, {"pull", "/data/local/tmp/zelt-scrcpy-server.jar", back.string()});
  ASSERT_EQ(pulled.exit_code, 0) << pulled.err;
  EXPECT_EQ(read_file(back), content);
}

TEST_F(phonesim_adb, a_large_push_is_recorded_by_size_and_digest_only) {
  auto phone = add_phone();
  ASSERT_NE(phone, nullptr);
  struct Case {
    std::size_t size;
    bool recorded_whole;
  };
  for (const auto& c : {Case{kRecordedUploadLimit, true}, Case{kRecordedUploadLimit + 1, false}}) {
    const auto local = server_->folder() / "upload.bin";
    const std::string content = sample_bytes(c.size);
    write_file(local, content);
    phone->clear_record();
    const auto pushed = adb_for(*phone, {"push", local.string(), "/sdcard/upload.bin"});
    ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
    EXPECT_EQ(phone->files().read("/sdcard/upload.bin"), content) << c.size;
    const auto record = phone->record();
    const auto found = std::find_if(record.files.begin(), record.files.end(),
                                    [](const FileOp& op) { return op.op == "SEND"; });
    ASSERT_NE(found, record.files.end()) << c.size;
    const auto& send = *found;
    EXPECT_EQ(send.size, c.size);
    EXPECT_EQ(send.sha256, crypto::sha256_hex(content)) << c.size;
    EXPECT_EQ(send.content, c.recorded_whole ? content : std::string()) << c.size;
  }
}

TEST_F(phonesim_adb, push_into_a_folder_and_pull_what_is_missing) {
  auto phone = add_phone();
  ASSERT_NE(phone, nullptr);
  const auto local = server_->folder() / "clip.mp4";
  write_file(local, "clip");
  const auto into_folder = adb_for(*phone, {"push", local.string(), "/sdcard/"});
  ASSERT_EQ(into_folder.exit_code, 0) << into_folder.err;
  EXPECT_EQ(phone->files().read("/sdcard/clip.mp4"), "clip");

  // A phone folder pulled whole: the listing drives it.
  ASSERT_TRUE(phone->files().write("/sdcard/DCIM/a.jpg", "A"));
  ASSERT_TRUE(phone->files().write("/sdcard/DCIM/b/c.jpg", "C"));
  const auto folder = adb_for(*phone, {"pull", "/sdcard/DCIM", server_->folder().string()});
  ASSERT_EQ(folder.exit_code, 0) << folder.err;
  EXPECT_EQ(read_file(server_->folder() / "DCIM" / "a.jpg"), "A");
  EXPECT_EQ(read_file(server_->folder() / "DCIM" / "b" / "c.jpg"), "C");

  const auto missing =
      adb_for(*phone, {"pull", "/sdcard/none.mp4", (server_->folder() / "none.mp4").string()});
  EXPECT_NE(missing.exit_code, 0);
  // adb reports sync failures on its standard output.
  EXPECT_THAT(missing.out, HasSubstr("remote object '/sdcard/none.mp4' does not exist"));

  const auto onto_file = adb_for(*phone, {"push", local.string(), "/sdcard/clip.mp4/inner"});
  EXPECT_NE(onto_file.exit_code, 0);
  EXPECT_THAT(onto_file.out, HasSubstr("remote couldn't create file: Not a directory"));
}

} // namespace
} // namespace kavro::phonesim::testing
