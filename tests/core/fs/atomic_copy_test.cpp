/*
 * Runs copy_file_atomically on real files in a temporary folder and checks the result, the
 * reported step and error text, and what is left on disk. The copy is written under a temporary
 * name and then renamed onto the target, so a failure belongs to reading the source, writing the
 * copy or renaming. After a failure the old target must still be whole and no temporary may
 * remain, which the tests prove by listing the folder with entries_of(). Each test has its own
 * TempFolder, so none depends on another.
 */
#include "core/errno_text.hpp"
#include "core/fs/atomic_copy.hpp"
#include "core/fs/open_file.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/temp_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kavro::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;
using CopyStep = CopyFailure::Step;

// Lists hidden and temporary files too, so a leftover shows up in the comparison. Directory order
// is unspecified, hence the sort.
std::vector<std::string> entries_of(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

mode_t mode_of(const stdfs::path& path) {
  // Zeroed first, so that a failed stat records a failure and yields mode 0 rather than an
  // indeterminate value.
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file type.
  return status.st_mode & 07777;
}

// Several pieces of the copy, each of them different, so that a piece lost or repeated shows.
std::string numbered_bytes(std::size_t size) {
  std::string bytes;
  for (std::size_t n = 0; bytes.size() < size; ++n)
    bytes += std::to_string(n) + ",";
  // The loop may overshoot: for size 5 it builds "0,1,2," and this cuts it to "0,1,2".
  bytes.resize(size);
  return bytes;
}

TEST(CopyFileAtomically, copies_bytes_and_mode_and_replaces_or_keeps_the_target_as_asked) {
  TempFolder temp;
  // The extra 17 bytes leave a short last piece after 3 MiB, which a copy working in round blocks
  // must not lose.
  const std::string bytes = numbered_bytes(3 * 1024 * 1024 + 17);
  stdfs::create_directory(temp / "in");
  stdfs::create_directory(temp / "out");
  write_file(temp / "in/video.mp4", bytes);
  ::chmod((temp / "in/video.mp4").c_str(), 0640);
  stdfs::create_symlink(temp / "in/video.mp4", temp / "in/linked.mp4");

  // The source is a symbolic link, so the bytes and the mode 0640 have to come from the file
  // behind it.
  ASSERT_TRUE(copy_file_atomically(temp / "in/linked.mp4", temp / "out/copy.mp4"));
  EXPECT_EQ(read_file(temp / "out/copy.mp4"), bytes);
  EXPECT_EQ(mode_of(temp / "out/copy.mp4"), 0640u);

  write_file(temp / "out/taken.mp4", "old");
  auto refused = copy_file_atomically(temp / "in/video.mp4", temp / "out/taken.mp4",
                                      {.replacing = Replacing::refused});
  ASSERT_FALSE(refused);
  // An existing target is reported at the rename step, with the text for EEXIST.
  EXPECT_EQ(refused.error().step, CopyStep::rename);
  EXPECT_EQ(refused.error().text, errno_text(EEXIST));
  EXPECT_EQ(read_file(temp / "out/taken.mp4"), "old");

  // Replacing is what happens without being asked for, and an explicit mode wins over the source's
  // 0640.
  ASSERT_TRUE(copy_file_atomically(temp / "in/video.mp4", temp / "out/taken.mp4", {.mode = 0600}));
  EXPECT_EQ(read_file(temp / "out/taken.mp4"), bytes);
  EXPECT_EQ(mode_of(temp / "out/taken.mp4"), 0600u);
  // Also shows that the refused copy above removed its temporary file.
  EXPECT_EQ(entries_of(temp / "out"), (std::vector<std::string>{"copy.mp4", "taken.mp4"}));

  // A file whose size the system does not tell is copied whole all the same.
  ASSERT_TRUE(copy_file_atomically("/proc/self/mountinfo", temp / "out/mounts"));
  EXPECT_NE(read_file(temp / "out/mounts").find(" / "), std::string::npos);
}

TEST(CopyFileAtomically, a_fixed_temporary_name_is_reused_and_gone_after_the_copy) {
  TempFolder temp;
  write_file(temp / "source", "new video");
  // Left by a copy that a crash stopped.
  write_file(temp / "clip.part", "a longer partial video");
  ASSERT_TRUE(
      copy_file_atomically(temp / "source", temp / "clip.mp4", {.temporary_name = "clip.part"}));
  EXPECT_EQ(read_file(temp / "clip.mp4"), "new video");
  EXPECT_EQ(entries_of(temp.path()), (std::vector<std::string>{"clip.mp4", "source"}));

  // The temporary name must stay inside the target's folder, so one that climbs out is refused and
  // creates nothing outside.
  auto outside = copy_file_atomically(temp / "source", temp / "other.mp4",
                                      {.temporary_name = "../other.part"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().step, CopyStep::write_copy);
  EXPECT_FALSE(stdfs::exists(temp.path().parent_path() / "other.part"));
}

TEST(CopyFileAtomically, a_copy_that_fails_says_where_and_leaves_the_target_and_no_temporary) {
  TempFolder temp;
  write_file(temp / "source", "video");
  write_file(temp / "target", "old");
  stdfs::create_directory(temp / "folder");
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  std::string unusable = (temp / "target").string();
  // Appended as a single char, because a string literal would end at the NUL. Passed on as a C
  // string, this path would be cut short and name the existing target.
  unusable += '\0';
  unusable += ".junk";
  struct Case {
    stdfs::path source;
    stdfs::path target;
    CopyStep step;
    std::string text;
  };
  const Case cases[] = {
      {temp / "missing", temp / "target", CopyStep::read_source, errno_text(ENOENT)},
      {temp / "folder", temp / "target", CopyStep::read_source, std::string(kNotARegularFile)},
      // Refused at once, never waited on for a writer.
      {temp / "fifo", temp / "target", CopyStep::read_source, std::string(kNotARegularFile)},
      {temp / "source", temp / "absent/target", CopyStep::write_copy, errno_text(ENOENT)},
      // Would be "target" itself.
      {temp / "source", unusable, CopyStep::write_copy, errno_text(EINVAL)},
      // A folder in the target's place: the rename over it fails.
      {temp / "source", temp / "folder", CopyStep::rename, errno_text(EISDIR)},
  };
  for (const Case& c : cases) {
    auto copied = copy_file_atomically(c.source, c.target);
    ASSERT_FALSE(copied) << c.source << " -> " << c.target;
    EXPECT_EQ(copied.error().step, c.step) << c.source << " -> " << c.target;
    EXPECT_EQ(copied.error().text, c.text) << c.source << " -> " << c.target;
    EXPECT_FALSE(file_is_in_place(copied));
  }
  // Checked once after the loop, so a single case that damages the target or leaves a temporary
  // fails here.
  EXPECT_EQ(read_file(temp / "target"), "old");
  EXPECT_EQ(entries_of(temp.path()),
            (std::vector<std::string>{"fifo", "folder", "source", "target"}));
  EXPECT_TRUE(entries_of(temp / "folder").empty());
}

TEST(CopyFileAtomically, a_write_that_fails_part_way_leaves_the_target_and_no_temporary) {
  TempFolder temp;
  write_file(temp / "source", std::string(64 * 1024, 'v'));
  write_file(temp / "target", "old");
  // Runs once without a given temporary name and once with a fixed one, since both must be cleaned
  // up.
  for (const std::optional<std::string>& temporary :
       {std::optional<std::string>(), std::optional<std::string>("target.part")}) {
    // The source holds 64 KiB against a limit of 4096 bytes, so writing starts and then fails with
    // EFBIG. The checks are folded into one bool, which is what the helper evaluates.
    EXPECT_TRUE(testing::holds_with_file_size_limit(4096, [&] {
      auto copied =
          copy_file_atomically(temp / "source", temp / "target", {.temporary_name = temporary});
      return !copied && copied.error().step == CopyStep::write_copy &&
             copied.error().text == errno_text(EFBIG);
    })) << temporary.value_or("unique temporary");
    EXPECT_EQ(read_file(temp / "target"), "old");
    EXPECT_EQ(entries_of(temp.path()), (std::vector<std::string>{"source", "target"}));
  }
}

} // namespace
} // namespace kavro::fs
