/*
 * Places a finished temporary at its target name in a real temporary folder and checks both
 * outcomes: the new content under the target, or a failure naming the step and the errno. The
 * temporary comes either as a descriptor still open for writing or as an empty UniqueFd, with
 * which it is opened by name. The refusal checks also read back the target, since a failed
 * placement must leave its old content there.
 */
#include "core/fs/open_file.hpp"
#include "core/fs/place_file.hpp"
#include "tests/support/temp_folder.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace kavro::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;
using Step = PlaceFailure::Step;

// A temporary written and still open, as a writer holds it before the placement.
UniqueFd written(const stdfs::path& path, std::string_view bytes) {
  // O_EXCL fails if the name already exists, so a temporary left by an earlier step shows up here
  // instead of being reused.
  UniqueFd file = open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_TRUE(file) << path;
  EXPECT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return file;
}

TEST(PlaceWrittenFile, replaces_the_target_with_the_written_file_and_leaves_no_temporary) {
  TempFolder temp;
  write_file(temp / "target", "old");
  ASSERT_TRUE(place_written_file(written(temp / ".tmp", "new"), temp / ".tmp", temp / "target"));
  EXPECT_EQ(read_file(temp / "target"), "new");
  EXPECT_FALSE(stdfs::exists(temp / ".tmp"));

  // Written by another writer (a child, a copy): opened by its name to be synced.
  write_file(temp / ".copy", "copied");
  ASSERT_TRUE(place_written_file(UniqueFd(), temp / ".copy", temp / "target"));
  EXPECT_EQ(read_file(temp / "target"), "copied");
  EXPECT_FALSE(stdfs::exists(temp / ".copy"));
}

TEST(PlaceWrittenFile, a_failed_step_says_which_and_leaves_the_target_as_it_was) {
  TempFolder temp;
  write_file(temp / "taken", "first");
  auto refused = place_written_file(written(temp / ".tmp", "second"), temp / ".tmp", temp / "taken",
                                    Replacing::refused);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, Step::rename);
  EXPECT_EQ(refused.error().error, EEXIST);
  EXPECT_FALSE(refused.error().file_in_place());
  EXPECT_EQ(read_file(temp / "taken"), "first");
  EXPECT_EQ(read_file(temp / ".tmp"), "second");

  // The refused call above left the temporary on disk, so the same file can still go to a free
  // name. Its descriptor was already handed over, hence the empty one.
  ASSERT_TRUE(place_written_file(UniqueFd(), temp / ".tmp", temp / "free", Replacing::refused));
  EXPECT_EQ(read_file(temp / "free"), "second");

  // With no descriptor the temporary has to be opened before it can be synced, so a missing one
  // fails at sync_data and the rename is never reached.
  auto missing = place_written_file(UniqueFd(), temp / ".gone", temp / "taken");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, Step::sync_data);
  EXPECT_EQ(missing.error().error, ENOENT);

  // A target holding a NUL would be the file before it: "taken".
  std::string truncated = "taken";
  // Appended as a single char because a C string literal would end at the NUL. The name becomes 11
  // characters, "taken", NUL and ".junk".
  truncated += '\0';
  truncated += ".junk";
  write_file(temp / ".other", "other");
  auto unusable = place_written_file(UniqueFd(), temp / ".other", temp / truncated);
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().step, Step::rename);
  EXPECT_EQ(unusable.error().error, EINVAL);
  EXPECT_EQ(read_file(temp / "taken"), "first");
  EXPECT_EQ(read_file(temp / ".other"), "other");
}

TEST(PlaceWrittenFileIn, places_by_names_under_an_open_folder) {
  TempFolder temp;
  stdfs::create_directory(temp / "keys");
  const UniqueFd folder = open_folder(temp / "keys");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(place_written_file_in(folder.get(), written(temp / "keys/.key.tmp", "secret"),
                                    ".key.tmp", "key", Replacing::refused));
  EXPECT_EQ(read_file(temp / "keys/key"), "secret");
  // The temporary is created by its full path but placed by names relative to the folder's
  // descriptor.
  auto lost = place_written_file_in(folder.get(), written(temp / "keys/.late.tmp", "late"),
                                    ".late.tmp", "key", Replacing::refused);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().error, EEXIST);
  EXPECT_EQ(read_file(temp / "keys/key"), "secret");
}

} // namespace
} // namespace kavro::fs
