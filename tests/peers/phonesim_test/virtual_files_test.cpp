// The phone's in-memory file system.

#include "tests/peers/phonesim/virtual_files.hpp"

#include <gmock/gmock.h>

namespace kavro::phonesim {
namespace {

// Exercises the phone's file system directly, without adb: listing, removal, refusals and path
// resolution. The names helper reduces a listing to plain strings, with "/" after folders, so a
// test can compare names and kinds in one step.
std::vector<std::string> names(const VirtualFiles& files, const std::string& path) {
  std::vector<std::string> out;
  // Kept in a variable because the loop walks a value inside it. A failed listing makes value()
  // throw, so the path has to be an existing folder.
  const auto entries = files.list(path);
  for (const auto& [name, info] : entries.value()) {
    out.push_back(name + (info.directory ? "/" : ""));
  }
  return out;
}

TEST(phonesim_virtual_files, lists_only_direct_children_of_a_folder) {
  VirtualFiles files;
  ASSERT_TRUE(files.write("/sdcard/DCIM/a.jpg", "a"));
  ASSERT_TRUE(files.write("/sdcard/DCIM/deep/b.jpg", "b"));
  // Sorts between "/sdcard/DCIM" and "/sdcard/DCIM/...": must not hide or join the folder.
  ASSERT_TRUE(files.write("/sdcard/DCIM-old/c.jpg", "c"));
  EXPECT_THAT(names(files, "/sdcard/DCIM"), ::testing::ElementsAre("a.jpg", "deep/"));
  EXPECT_THAT(names(files, "/sdcard"), ::testing::ElementsAre("DCIM/", "DCIM-old/"));
  // Nothing was written under /data: a new file system already has that folder.
  EXPECT_THAT(names(files, "/"), ::testing::ElementsAre("data/", "sdcard/"));

  // Removal takes everything below the folder, yet must spare DCIM-old, which merely starts with
  // the same letters.
  EXPECT_TRUE(files.remove("/sdcard/DCIM"));
  EXPECT_FALSE(files.stat("/sdcard/DCIM/deep/b.jpg"));
  EXPECT_EQ(files.read("/sdcard/DCIM-old/c.jpg"), "c");
}

TEST(phonesim_virtual_files, refuses_files_over_folders_and_folders_under_files) {
  VirtualFiles files;
  ASSERT_TRUE(files.write("/sdcard/f", "x"));
  EXPECT_EQ(files.write("/sdcard/f/g", "y").error().message, "Not a directory");
  EXPECT_EQ(files.write("/sdcard", "y").error().message, "Is a directory");
  EXPECT_EQ(files.list("/sdcard/f").error().message, "Not a directory");
  EXPECT_EQ(files.list("/nowhere").error().message, "No such file or directory");
  // Each ".." drops one folder: three of them lead from /data/local/tmp back to the root, and the
  // doubled slash counts as one.
  EXPECT_EQ(files.read("/data/local/../local/tmp/../../../sdcard//f"), "x");
  EXPECT_EQ(files.stat("/data/local/tmp")->st_mode() & 0170000, 0040000U);
}

} // namespace
} // namespace kavro::phonesim
