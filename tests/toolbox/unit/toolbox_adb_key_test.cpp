/*
 * Checks which ADB key pairs are accepted and what installing one does to keys already in the
 * folder. The helpers build key texts of an exact length that keep or break a single rule, and the
 * lengths later serve as marks that show which key ended up in which file. The install test takes
 * one folder through several states, so its steps depend on the files left by the earlier ones and
 * cannot be reordered. The work is done on temporary folders, without a running server.
 */
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_private_adb.hpp"
#include "toolbox/detail/adb_key_import.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kavro::toolbox {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::TempFolder;
using kavro::testing::write_file;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// The header line takes 32 characters with the default header and resize fills the rest, so a size
// of 512 means 480 letters A. There is no END line, and the check accepts the key without one.
Bytes private_key(std::size_t size = 1700, const std::string& header = "RSA PRIVATE KEY") {
  std::string text = "-----BEGIN " + header + "-----\n";
  text.resize(size, 'A');
  return bytes_of(text);
}

// The lead goes before the fixed start, which lets a case put white space in front of the key. The
// size counts the whole text, lead included.
Bytes public_key(std::size_t size = 700, const std::string& lead = "") {
  std::string text = lead + "QAAAAK";
  text.resize(size, 'B');
  return bytes_of(text);
}

// A directory iterator gives its entries in no set order, so they are sorted to compare with a
// fixed list.
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Success becomes an empty string, which matches the empty error of an accepted case in the table.
std::string error_of(const Result<void>& result) {
  return result ? std::string() : result.error().message;
}

TEST(ToolboxAdbKey, checks_sizes_text_and_form_in_that_order) {
  struct Case {
    Bytes private_key;
    Bytes public_key;
    std::string_view error; // empty: accepted
  };
  Bytes not_utf8 = private_key(600);
  // The byte 0xff occurs nowhere in valid UTF-8.
  not_utf8[100] = 0xff;
  Bytes pub_not_utf8 = public_key(100);
  // 0xc3 opens a two-byte sequence, but the letter B after it is no continuation byte, so the text
  // is invalid.
  pub_not_utf8[50] = 0xc3;
  // Sizes are inclusive, from 512 to 65536 bytes for the private key and from 64 for the public
  // one; 511, 63 and 65537 fall just outside. The pair with two invalid texts reports the private
  // key, which shows the order. A plain PRIVATE KEY header and leading white space in the public
  // key are accepted, while 100 letters Q have a good size but not the required start.
  const Case cases[] = {
      {private_key(512), public_key(64), ""},
      {private_key(65536), public_key(65536), ""},
      {private_key(511), public_key(64), kKeySizeOrPair},
      {private_key(512), public_key(63), kKeySizeOrPair},
      {private_key(65537), public_key(64), kKeySizeOrPair},
      {not_utf8, pub_not_utf8, kPrivateKeyNotText},
      {private_key(600), pub_not_utf8, kPublicKeyNotText},
      {private_key(600, "PRIVATE KEY"), public_key(100, "\n  \n"), ""},
      {private_key(600, "PUBLIC THING"), public_key(100), kKeyFormInvalid},
      {private_key(600), bytes_of(std::string(100, 'Q')), kKeyFormInvalid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(check_adb_key_pair(c.private_key, c.public_key)), c.error);
}

TEST(ToolboxAdbKey, installs_a_pair_asks_before_replacing_and_keeps_every_backup) {
  TempFolder temp;
  // None of these folders exist yet, so the install has to create the whole path.
  const stdfs::path folder = temp / "adb/profile/.android";
  // The time stamp is passed in, which makes the backup names predictable and lets the test repeat
  // the same second.
  auto installed =
      install_adb_key_pair(folder, private_key(), public_key(), false, "20250131_142501");
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(*installed, "ADB授权文件已导入：" + folder.string() + "。当前ADB服务未自动重启。");
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"adbkey", "adbkey.pub"}));
  struct stat status {};
  ASSERT_EQ(::stat((folder / "adbkey").c_str(), &status), 0);
  // The mask drops the file type bits; only the owner may read and write the private key.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Only the public key there: confirmation first, then only its backup.
  stdfs::remove(folder / "adbkey");
  auto asked = install_adb_key_pair(folder, private_key(), public_key(), false, "20250131_142501");
  EXPECT_EQ(asked.error().message, kExistingKeyConfirm);
  // The refusal must change nothing: no private key, backup or temporary file has appeared.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"adbkey.pub"});
  // 800 bytes against the default 700 tells this public key from the one it replaces.
  const Bytes second = public_key(800);
  ASSERT_TRUE(install_adb_key_pair(folder, private_key(), second, true, "20250131_142501"));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"adbkey", "adbkey.pub",
                                                        "adbkey.pub.backup_20250131_142501"}));
  // 700 bytes: the backup holds the first public key, not the new one.
  EXPECT_EQ(read_file(folder / "adbkey.pub.backup_20250131_142501").size(), 700u);

  // The same second again: the earlier backup stays, the new one is numbered.
  ASSERT_TRUE(
      install_adb_key_pair(folder, private_key(900), public_key(), true, "20250131_142501"));
  // The private key had no backup with this stamp and gets the plain name. The public one finds
  // its name taken and gets _1 added.
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"adbkey", "adbkey.backup_20250131_142501", "adbkey.pub",
                                      "adbkey.pub.backup_20250131_142501",
                                      "adbkey.pub.backup_20250131_142501_1"}));
  // The numbered backup holds the 800-byte key from the step before, and adbkey now holds the
  // 900-byte one.
  EXPECT_EQ(read_file(folder / "adbkey.pub.backup_20250131_142501_1").size(), 800u);
  EXPECT_EQ(read_file(folder / "adbkey").size(), 900u);
}

TEST(ToolboxAdbKey, a_failed_public_rename_restores_the_old_pair_and_leaves_no_temporary) {
  TempFolder temp;
  const stdfs::path folder = temp / "keys";
  stdfs::create_directories(folder);
  write_file(folder / "adbkey", "old private");
  // A folder in place of adbkey.pub: the rename over it fails.
  stdfs::create_directories(folder / "adbkey.pub/held");
  auto failed = install_adb_key_pair(folder, private_key(), public_key(), true, "T");
  ASSERT_FALSE(failed);
  // Either step may be the one that fails, the backup of the old public key or the rename of the
  // new one; the old private key must survive both.
  EXPECT_TRUE(failed.error().message.starts_with("备份旧adbkey.pub失败: ") ||
              failed.error().message.starts_with("安装adbkey.pub失败，已尝试恢复旧授权: "))
      << failed.error().message;
  EXPECT_EQ(read_file(folder / "adbkey"), "old private");
  for (const auto& name : names_in(folder))
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

// The location is derived from the ADB endpoint, so without one the result is an error and not
// some default folder.
TEST(ToolboxAdbKey, the_location_needs_the_endpoint) {
  EXPECT_EQ(adb_key_location(kavro::testing::test_private_adb()).error().message,
            "Kavro ADB endpoint is uninitialized");
}

} // namespace
} // namespace kavro::toolbox
