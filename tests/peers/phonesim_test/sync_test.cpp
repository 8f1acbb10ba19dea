// adb push and pull through the sync service and the virtual file system.

#include "core/crypto.hpp"
#include "tests/peers/phonesim_test/phonesim_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <random>

namespace kavro::phonesim::testing {
namespace {

using ::testing::HasSubstr;

// Moves files between a host folder and the emulated phone with adb push, pull and ls, then
// compares the bytes at both ends. Host files are made with write_file, often filled by
// sample_bytes, and read back with read_file; the phone's side is checked through files() and
// through the sync requests in its record. Later steps of a test often build on files that earlier
// ones left on the phone, so their order matters.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before adb is started to read it.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Larger than both the transport's payload limit and the sync data chunk, so that pushing and
// pulling it crosses several WRTE packets and several DATA messages.
std::string sample_bytes(std::size_t size = 700 * 1024) {
  // The fixed seed gives the same bytes on each call, so a failure can be repeated. A shorter
  // sample is the beginning of a longer one.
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
  // Ends the test on a failed push, as the checks below would then just repeat that failure.
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  EXPECT_EQ(phone->files().read("/data/local/tmp/zelt-scrcpy-server.jar"), content);
  EXPECT_EQ(shell(*phone, {"test", "-s", "/data/local/tmp/zelt-scrcpy-server.jar"}).exit_code, 0);

  const auto record = phone->record();
  // The record also holds other sync requests, such as the stat made around a push, so the upload
  // is searched for by its id and not taken by position.
  const auto send = std::find_if(record.files.begin(), record.files.end(),
                                 [](const FileOp& op) { return op.op == "SEND"; });
  ASSERT_NE(send, record.files.end());
  EXPECT_EQ(send->path, "/data/local/tmp/zelt-scrcpy-server.jar");
  // The mask keeps just the file type and leaves the permissions unchecked: 0100644 & 0170000 is
  // 0100000.
  EXPECT_EQ(send->mode & 0170000, 0100000U); // a regular file
  EXPECT_EQ(send->content, content);
  EXPECT_EQ(send->size, content.size());
  EXPECT_EQ(send->sha256, crypto::sha256_hex(content));

  // Pulled under a second name, so the comparison cannot be met by the file that was pushed.
  const auto back = server_->folder() / "back.jar";
  const auto pulled =
      adb_for(*phone, {"pull", "/data/local/tmp/zelt-scrcpy-server.jar", back.string()});
  ASSERT_EQ(pulled.exit_code, 0) << pulled.err;
  EXPECT_EQ(read_file(back), content);
}

// Tests both sides of the boundary: an upload of exactly kRecordedUploadLimit bytes is kept in the
// record, one byte more is not.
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
    // Without this the search below would find the SEND of the first pass again in the second.
    phone->clear_record();
    const auto pushed = adb_for(*phone, {"push", local.string(), "/sdcard/upload.bin"});
    ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
    // The limit applies to the record alone; the phone's file system holds the full upload in both
    // passes.
    EXPECT_EQ(phone->files().read("/sdcard/upload.bin"), content) << c.size;
    const auto record = phone->record();
    const auto found = std::find_if(record.files.begin(), record.files.end(),
                                    [](const FileOp& op) { return op.op == "SEND"; });
    ASSERT_NE(found, record.files.end()) << c.size;
    const auto& send = *found;
    EXPECT_EQ(send.size, c.size);
    EXPECT_EQ(send.sha256, crypto::sha256_hex(content)) << c.size;
    // Above the limit `content` must be empty, while size and digest still describe the whole
    // upload.
    EXPECT_EQ(send.content, c.recorded_whole ? content : std::string()) << c.size;
  }
}

TEST_F(phonesim_adb, push_into_a_folder_and_pull_what_is_missing) {
  auto phone = add_phone();
  ASSERT_NE(phone, nullptr);
  const auto local = server_->folder() / "clip.mp4";
  write_file(local, "clip");
  // The target is a folder, so adb appends the local name and the file becomes /sdcard/clip.mp4.
  const auto into_folder = adb_for(*phone, {"push", local.string(), "/sdcard/"});
  ASSERT_EQ(into_folder.exit_code, 0) << into_folder.err;
  EXPECT_EQ(phone->files().read("/sdcard/clip.mp4"), "clip");

  // A phone folder pulled whole: the listing drives it.
  ASSERT_TRUE(phone->files().write("/sdcard/DCIM/a.jpg", "A"));
  ASSERT_TRUE(phone->files().write("/sdcard/DCIM/b/c.jpg", "C"));
  // The local target exists already, so adb creates DCIM inside it instead of using it as the
  // copy's own name.
  const auto folder = adb_for(*phone, {"pull", "/sdcard/DCIM", server_->folder().string()});
  ASSERT_EQ(folder.exit_code, 0) << folder.err;
  EXPECT_EQ(read_file(server_->folder() / "DCIM" / "a.jpg"), "A");
  EXPECT_EQ(read_file(server_->folder() / "DCIM" / "b" / "c.jpg"), "C");

  const auto missing =
      adb_for(*phone, {"pull", "/sdcard/none.mp4", (server_->folder() / "none.mp4").string()});
  EXPECT_NE(missing.exit_code, 0);
  // adb reports sync failures on its standard output.
  EXPECT_THAT(missing.out, HasSubstr("remote object '/sdcard/none.mp4' does not exist"));

  // Relies on the push above: clip.mp4 is a file, so nothing can be created beneath it.
  const auto onto_file = adb_for(*phone, {"push", local.string(), "/sdcard/clip.mp4/inner"});
  EXPECT_NE(onto_file.exit_code, 0);
  EXPECT_THAT(onto_file.out, HasSubstr("remote couldn't create file: Not a directory"));
}

// With stat_v2 and ls_v2 advertised the host asks with STA2/LST2 and LIS2; without them it keeps
// to STAT and LIST. The same pushes, listings and pulls work either way.
TEST_F(phonesim_adb, sync_answers_v1_or_v2_as_the_features_say) {
  // One row per protocol version: the features to advertise, the ids the host must then use, and
  // the text for a missing file, which adb words differently in the two versions.
  struct Case {
    std::vector<std::string> features;
    std::string stat_id;
    std::string list_id;
    std::string missing_text;
  };
  const std::vector<Case> cases{
      {{"shell_v2", "cmd"}, "STAT", "LIST", "remote object '/sdcard/none.mp4' does not exist"},
      {{"shell_v2", "cmd", "stat_v2", "ls_v2"},
       "STA2",
       "LIS2",
       "failed to stat remote object '/sdcard/none.mp4': No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stat_id);
    DeviceConfig config;
    config.features = c.features;
    auto phone = add_phone(config);
    ASSERT_NE(phone, nullptr);
    const auto local = server_->folder() / "clip.mp4";
    // 700 KiB, so the transfer is split into several messages under either version.
    const std::string content = sample_bytes();
    write_file(local, content);
    const auto pushed = adb_for(*phone, {"push", local.string(), "/sdcard/"});
    ASSERT_EQ(pushed.exit_code, 0) << pushed.err << pushed.out;
    EXPECT_EQ(phone->files().read("/sdcard/clip.mp4"), content);

    ASSERT_TRUE(phone->files().write("/sdcard/DCIM/b/c.jpg", "C"));
    const auto listed = adb_for(*phone, {"ls", "/sdcard"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    // mode, size and time in hex: the folder is 4096 bytes, the file its own size.
    EXPECT_THAT(listed.out, HasSubstr("000041f9 00001000 "));
    // 81a4 is octal 0100644, a regular file, and 41f9 above is 040771, a folder. The size of
    // 716800 bytes prints as 000af000.
    EXPECT_THAT(listed.out, HasSubstr(fmt::format("000081a4 {:08x} ", content.size())));

    // A folder per pass, so the second pass cannot succeed on the file that the first one pulled.
    // It must exist beforehand for DCIM to be placed inside it.
    const auto into = server_->folder() / c.stat_id;
    std::filesystem::create_directories(into);
    const auto folder = adb_for(*phone, {"pull", "/sdcard/DCIM", into.string()});
    ASSERT_EQ(folder.exit_code, 0) << folder.err << folder.out;
    EXPECT_EQ(read_file(into / "DCIM" / "b" / "c.jpg"), "C");

    const auto missing =
        adb_for(*phone, {"pull", "/sdcard/none.mp4", (server_->folder() / "none.mp4").string()});
    EXPECT_NE(missing.exit_code, 0);
    // Both streams are joined, so the check holds whichever of them carries the message.
    EXPECT_THAT(missing.out + missing.err, HasSubstr(c.missing_text));

    const auto record = phone->record();
    const auto asked = [&](const std::string& id) {
      return std::ranges::any_of(record.files, [&](const FileOp& op) { return op.op == id; });
    };
    EXPECT_TRUE(asked(c.stat_id));
    EXPECT_TRUE(asked(c.list_id));
    // Every id but the two expected must be absent. A mix of versions therefore fails, and in the
    // v2 pass so does a request with LST2.
    for (const std::string other : {"STAT", "STA2", "LST2", "LIST", "LIS2"}) {
      if (other != c.stat_id && other != c.list_id) {
        EXPECT_FALSE(asked(other)) << other;
      }
    }
  }
}

} // namespace
} // namespace kavro::phonesim::testing
