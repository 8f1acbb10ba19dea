/*
 * Checks what FolderListing reports for the entries of a folder, how it fails when the folder
 * cannot be opened, and that its descriptor stays out of child processes. everything_in drains a
 * listing through next() into a sorted list. Since an empty next() can mean the end or a failure,
 * the tests look at error() to tell them apart. a_child_holds starts a real shell to see which
 * descriptors are inherited.
 */
#include "core/fs/folder_listing.hpp"
#include "tests/support/temp_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Declared outside the namespaces so that it names the C library's global variable, which is
// handed on to the spawned shell.
extern char** environ;

namespace kavro::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::TempFolder;
using testing::write_file;
using Listed = std::vector<std::pair<std::string, EntryType>>;

Listed everything_in(FolderListing& listing) {
  Listed listed;
  while (auto entry = listing.next())
    listed.emplace_back(std::move(entry->name), entry->type);
  // The system returns entries in no fixed order; sorting the pairs by name allows comparison with
  // a literal list.
  std::ranges::sort(listed);
  return listed;
}

// Whether a child started now holds a descriptor open on `folder`. It is started as any library
// may start one (posix_spawn, which closes nothing), so only close-on-exec keeps it out.
bool a_child_holds(const stdfs::path& folder) {
  // The shell goes through its own open descriptors and exits with 0 as soon as one is the same
  // file as $1; -ef compares device and inode, not the path text.
  const std::string script =
      R"(for f in /proc/self/fd/*; do [ "$f" -ef "$1" ] && exit 0; done; exit 1)";
  // The argument after the script becomes $0, so the folder arrives as $1.
  std::vector<std::string> arguments{"sh", "-c", script, "sh", folder.string()};
  // These pointers lead into the strings of arguments, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  EXPECT_EQ(::posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status) == 0;
}

TEST(FolderListing, lists_every_entry_but_the_dots_with_what_it_is) {
  TempFolder temp;
  write_file(temp / "clip.mp4", "video");
  stdfs::create_directory(temp / "nested");
  stdfs::create_directory_symlink(temp / "nested", temp / "linked");
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  FolderListing listing(temp.path());
  ASSERT_TRUE(listing);
  // A link is reported as a link, even though it leads to a folder, and the FIFO falls under other
  // together with the regular file.
  EXPECT_EQ(everything_in(listing), (Listed{{"clip.mp4", EntryType::other},
                                            {"fifo", EntryType::other},
                                            {"linked", EntryType::link},
                                            {"nested", EntryType::folder}}));
  EXPECT_EQ(listing.error(), 0);

  // A link to a folder lists that folder.
  write_file(temp / "nested/inner", "x");
  FolderListing through_link(temp / "linked");
  EXPECT_EQ(everything_in(through_link), (Listed{{"inner", EntryType::other}}));
}

TEST(FolderListing, lists_nothing_where_no_folder_can_be_opened) {
  TempFolder temp;
  stdfs::create_directory(temp / "media");
  write_file(temp / "media/clip.mp4", "video");
  write_file(temp / "file", "x");
  // The NUL is appended as a character, giving a path whose C string ends at the existing folder
  // "media".
  std::string unusable = (temp / "media").string();
  unusable += '\0';
  unusable += "junk";
  const std::pair<stdfs::path, int> cases[] = {
      // Would list "media" itself.
      {unusable, EINVAL},
      {temp / "missing", ENOENT},
      {temp / "file", ENOTDIR},
  };
  for (const auto& [folder, error] : cases) {
    FolderListing listing(folder);
    EXPECT_FALSE(listing) << folder;
    EXPECT_EQ(listing.error(), error) << folder;
    EXPECT_FALSE(listing.next()) << folder;
  }
}

TEST(FolderListing, a_child_started_while_a_folder_is_listed_never_holds_it) {
  TempFolder temp;
  write_file(temp / "a", "x");
  write_file(temp / "b", "x");
  FolderListing listing(temp.path());
  // Taking one of the two entries leaves the listing open in the middle, with one still to come
  // for the last check.
  ASSERT_TRUE(listing.next());
  // The check sees a descriptor that is inherited.
  {
    // Opened without O_CLOEXEC on purpose: if the shell could not see this one, the negative
    // answer further down would prove nothing.
    const int inherited = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(inherited, 0);
    EXPECT_TRUE(a_child_holds(temp.path()));
    ::close(inherited);
  }
  EXPECT_FALSE(a_child_holds(temp.path()));
  EXPECT_TRUE(listing.next());
}

} // namespace
} // namespace kavro::fs
