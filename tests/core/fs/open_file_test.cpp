/*
 * Checks how text becomes a path and how files and folders are opened from it. Text with a NUL
 * inside is the main concern: C calls stop at the NUL and would act on a different file, so the
 * helpers must refuse it before the system sees it. The opening tests then check flags, mode and
 * close-on-exec on real descriptors, and that open_regular_file turns away other kinds of file.
 * Failures of the plain openers are read from errno, so it must be checked right after the call.
 */
#include "core/fs/file_reading.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/path_from_text.hpp"
#include "tests/support/temp_folder.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kavro::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// The NUL is added as a single character, because a literal passed as a C string would end there
// and lose the rest.
std::string with_nul(std::string_view before, std::string_view after) {
  std::string text(before);
  text += '\0';
  text += after;
  return text;
}

TEST(PathFromText, a_text_holding_a_nul_names_no_file) {
  EXPECT_EQ(path_from_text("/home/a b/c.mp4"), std::optional<stdfs::path>("/home/a b/c.mp4"));
  // An empty text converts without complaint; it is is_single_file_name that refuses it.
  EXPECT_EQ(path_from_text(""), std::optional<stdfs::path>(""));
  EXPECT_EQ(path_from_text(with_nul("/home/D", "junk")), std::nullopt);
  EXPECT_EQ(path_from_text(with_nul("", "")), std::nullopt);

  // Only the exact names "." and ".." are refused for their dots, so "..a" passes.
  const std::pair<std::string, bool> names[] = {
      {"a.png", true}, {"..a", true}, {"a b", true},  {"", false},
      {".", false},    {"..", false}, {"a/b", false}, {with_nul("nul", "name.png"), false},
  };
  for (const auto& [name, single] : names)
    EXPECT_EQ(is_single_file_name(name), single) << name;
}

// The system would act on the text up to the NUL: here a truncation of D/a.txt.
TEST(OpenFile, refuses_a_path_holding_a_nul_without_touching_the_file_it_would_reach) {
  TempFolder temp;
  write_file(temp / "a.txt", "kept");
  const UniqueFd folder = open_folder(temp.path());
  ASSERT_TRUE(folder);
  const std::string truncated = with_nul("a.txt", ".junk");

  // Cleared first, so that the EINVAL seen afterwards must come from this call.
  errno = 0;
  EXPECT_FALSE(open_file(temp / truncated, O_WRONLY | O_TRUNC));
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  // O_TRUNC would empty a.txt if the name were cut at the NUL; the content check at the end of the
  // test would show it.
  EXPECT_FALSE(open_file_in(folder.get(), truncated, O_WRONLY | O_TRUNC));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(open_regular_file(temp / truncated));
  EXPECT_FALSE(read_whole_file(temp / truncated, {.follow_links = true}));
  EXPECT_EQ(read_file(temp / "a.txt"), "kept");
}

TEST(OpenFile, passes_the_flags_and_mode_on_and_never_lets_a_child_inherit_the_file) {
  TempFolder temp;
  const UniqueFd created = open_file(temp / "new", O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_TRUE(created);
  // The flags above do not include O_CLOEXEC, so the opener must have added it.
  EXPECT_NE(::fcntl(created.get(), F_GETFD) & FD_CLOEXEC, 0);
  struct stat status {};
  ASSERT_EQ(::fstat(created.get(), &status), 0);
  // The umask may remove bits from the requested mode, so only extra bits count as wrong: 0600
  // passes, while 0644 leaves 4 and fails.
  EXPECT_EQ(status.st_mode & 0777 & ~0640, 0u);
  // O_EXCL must reach the system, or this second creation would open the existing file.
  EXPECT_FALSE(open_file(temp / "new", O_WRONLY | O_CREAT | O_EXCL, 0640));
  EXPECT_EQ(errno, EEXIST);

  const UniqueFd folder = open_folder(temp.path());
  ASSERT_TRUE(folder);
  EXPECT_NE(::fcntl(folder.get(), F_GETFD) & FD_CLOEXEC, 0);
  const UniqueFd inside = open_file_in(folder.get(), "new", O_RDONLY);
  ASSERT_TRUE(inside);
  EXPECT_NE(::fcntl(inside.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(open_folder(temp / "new"));
  EXPECT_EQ(errno, ENOTDIR);
}

TEST(OpenRegularFile, opens_a_regular_file_and_refuses_everything_else) {
  TempFolder temp;
  write_file(temp / "file", "abc");
  stdfs::create_directory(temp / "folder");
  stdfs::create_symlink(temp / "file", temp / "link");
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);

  auto opened = open_regular_file(temp / "file");
  ASSERT_TRUE(opened);
  // The status comes with the descriptor, so a caller has the size (3 for "abc") without a second
  // query.
  EXPECT_EQ(opened->status.st_size, 3);
  EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  auto through_link = open_regular_file(temp / "link", /*follow_links=*/true);
  ASSERT_TRUE(through_link);
  EXPECT_EQ(through_link->status.st_size, 3);

  struct Refusal {
    stdfs::path path;
    // An errno value, or 0 where the open itself raised no system error but the file is of the
    // wrong kind.
    int error;
  };
  // The FIFO is opened without waiting for a writer and refused; so is a device.
  for (const Refusal& refusal : std::vector<Refusal>{{temp / "missing", ENOENT},
                                                     {temp / "link", ELOOP},
                                                     {temp / "folder", 0},
                                                     {temp / "fifo", 0},
                                                     {"/dev/null", 0}}) {
    auto refused = open_regular_file(refusal.path);
    ASSERT_FALSE(refused) << refusal.path;
    EXPECT_EQ(refused.error().error, refusal.error) << refusal.path;
  }
  // As 0 is no system error, it is given its own text; other values get the system's message.
  EXPECT_EQ(OpenFailure{0}.text(), kNotARegularFile);
  EXPECT_EQ(OpenFailure{ENOENT}.text(), "No such file or directory");
}

} // namespace
} // namespace kavro::fs
