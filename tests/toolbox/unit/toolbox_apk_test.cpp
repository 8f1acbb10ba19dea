/*
 * Tests the steps of an APK install that need no phone: reading the user number and the package
 * listings, building the command, finding the installed package by comparing the listings before
 * and after, and checking the launcher output. The text parsers are called directly with sample
 * output. The last test calls the whole install with a claimed device but no ADB endpoint, so the
 * endpoint error there means that the file passed its checks.
 */
#include "device/local_devices.hpp"
#include "tests/core/async/support.hpp"
#include "tests/device/local_devices_support.hpp"
#include "tests/support/temp_folder.hpp"
#include "toolbox/detail/apk_install.hpp"

#include <gtest/gtest.h>

namespace kavro::toolbox {
namespace {

namespace stdfs = std::filesystem;

TEST(ToolboxApk, extensions_users_and_package_paths) {
  for (const char* accepted : {"/a/demo.apk", "/a/demo.APK", "/a/x.Apk"})
    EXPECT_TRUE(has_apk_extension(accepted)) << accepted;
  // A name that is only .apk counts as a file without an extension, and a trailing space belongs
  // to the extension, so neither is accepted.
  for (const char* refused : {"/a/demo.apk.bak", "/a/demo", "/a/.apk", "/a/demo.apk ", "/a/.."})
    EXPECT_FALSE(has_apk_extension(refused)) << refused;

  EXPECT_EQ(*parse_current_user("0\n"), 0u);
  // White space around the number, a plus sign and leading zeros are tolerated.
  EXPECT_EQ(*parse_current_user(" +10 "), 10u);
  EXPECT_EQ(*parse_current_user("007"), 7u);
  // 4294967296 is 2 to the power 32, one more than a 32-bit user number can hold. A lone plus sign
  // has no digits, and white space inside the number is refused.
  for (const char* refused : {"-1", "abc", "4294967296", "", "+", "1 2"})
    EXPECT_FALSE(parse_current_user(refused)) << refused;

  // Paths may contain equals signs themselves, so the package name is what follows the last one.
  // Lines with an empty path, an empty name or another prefix are dropped, the carriage return is
  // cut off, and for a package listed twice the later path wins.
  const auto paths = parse_package_paths("package:/data/app/~~aB1=/com.example-x==/base.apk="
                                         "com.example\r\npackage:=com.a\npackage:/x.apk=\n"
                                         "other:/y.apk=com.b\npackage:/old.apk=com.c\n"
                                         "package:/new.apk=com.c");
  EXPECT_EQ(paths, (std::map<std::string, std::string>{
                       {"com.example", "/data/app/~~aB1=/com.example-x==/base.apk"},
                       {"com.c", "/new.apk"}}));
  // The path is an argument of its own, so it needs no quoting; -r lets an installed app be
  // replaced.
  EXPECT_EQ(build_install_args(0, "/p/a.apk"),
            (std::array<std::string, 5>{"install", "--user", "0", "-r", "/p/a.apk"}));
}

TEST(ToolboxApk, the_installed_package_is_the_one_that_appeared_or_moved) {
  const std::string before = "package:/a/base.apk=com.a\npackage:/b/base.apk=com.b\n";
  struct Case {
    std::string after;
    std::string result;
  };
  // One package that is new or has another path is the answer. A package that vanished, here
  // com.a, does not count as a change, and two moved packages leave the result open.
  const Case cases[] = {
      {before + "package:/n/base.apk=com.new\n", "com.new"},
      {"package:/a2/base.apk=com.a\npackage:/b/base.apk=com.b\n", "com.a"},
      {before, std::string(kApkNothingChanged)},
      {"package:/b/base.apk=com.b\n", std::string(kApkNothingChanged)},
      {"package:/a2/base.apk=com.a\npackage:/b2/base.apk=com.b\n", std::string(kApkManyChanged)},
  };
  for (const auto& c : cases) {
    auto found = identify_installed_package(before, c.after);
    EXPECT_EQ(found ? *found : found.error().message, c.result) << c.after;
  }
  EXPECT_TRUE(
      resolve_output_names_package("priority=0\ncom.example/.MainActivity\n", "com.example"));
  EXPECT_TRUE(resolve_output_names_package("org.com.example/.Main", "com.example"));
  // The package name must run right up to the slash, so a longer name that merely begins with it
  // does not match.
  EXPECT_FALSE(resolve_output_names_package("com.example.other/.Main", "com.example"));
  EXPECT_FALSE(resolve_output_names_package("No activity found", "com.example"));
  EXPECT_FALSE(resolve_output_names_package("  \n", "com.example"));
}

TEST(ToolboxApk, the_file_is_checked_before_any_adb_run) {
  const device::LocalDevices devices = device::testing::test_local_devices();
  // Claiming "dev" lets the device lookup succeed, so failures for it come from the file or the
  // endpoint.
  ASSERT_TRUE(devices.map().record_claimed_device("dev", "SERIAL"));
  kavro::testing::TempFolder temp;
  // Puts the success text and the error message into one string, so each case is a single
  // comparison.
  auto install = [&devices](const std::string& path) {
    auto done = async::testing::block_on(async::default_runtime(),
                                         install_apk_to_device(devices, "dev", path));
    return done ? *done : done.error().message;
  };
  kavro::testing::write_file(temp / "demo.apk", "apk");
  kavro::testing::write_file(temp / "empty.apk", "");
  kavro::testing::write_file(temp / "demo.apk.bak", "apk");
  stdfs::create_directory(temp / "dir.apk");
  // Sparse files: the limit is read from the file's size, so nothing of them is ever read here.
  for (const char* name : {"limit.apk", "over.apk", "over.apk.bak"}) {
    kavro::testing::write_file(temp / name, "");
    // Exactly the limit is still allowed, one byte more is not.
    stdfs::resize_file(temp / name,
                       std::string_view(name) == "limit.apk" ? kMaxApkBytes : kMaxApkBytes + 1);
  }
  EXPECT_EQ(install((temp / "over.apk").string()), kApkSize);
  EXPECT_EQ(install((temp / "over.apk.bak").string()), kApkSize) << "the size comes first";
  // Getting as far as the endpoint error shows that a file of exactly the limit was accepted.
  EXPECT_EQ(install((temp / "limit.apk").string()), "Kavro ADB endpoint is uninitialized");
  EXPECT_EQ(install((temp / "missing.apk").string()), kApkMissing);
  // The path is used as given, without trimming: the leading space makes it a relative path that
  // does not exist.
  EXPECT_EQ(install(" " + (temp / "demo.apk").string()), kApkMissing);
  EXPECT_EQ(install((temp / "empty.apk").string()), kApkSize);
  EXPECT_EQ(install((temp / "demo.apk.bak").string()), kApkExtension);
  // The folder exists and has the right extension, so it gets an error of its own, not the one for
  // a missing file.
  EXPECT_EQ(install((temp / "dir.apk").string()), kApkNotFile);
  // Past the file checks, the missing endpoint is the first thing to fail.
  EXPECT_EQ(install((temp / "demo.apk").string()), "Kavro ADB endpoint is uninitialized");
  // The same good file with an unclaimed id: the device is looked up before the endpoint is
  // needed, so its message comes first.
  auto other = async::testing::block_on(
      async::default_runtime(),
      install_apk_to_device(devices, "other", (temp / "demo.apk").string()));
  EXPECT_EQ(other.error().message, "该设备不是本机当前连接的USB手机");
}

} // namespace
} // namespace kavro::toolbox
