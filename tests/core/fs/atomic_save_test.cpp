/*
 * Checks that save_file_atomically puts the complete new content at the target or leaves what
 * stood there, and that it has cleared its temporary file by the time it returns. The tests save
 * into a TempFolder and then list it with names_in, so a leftover shows up as an extra name.
 * Refused targets run from a table through AtomicSaveFailure, which arranges the folder, records
 * its names, saves, and compares, in that order. Two tests fork: one to put a file size limit on
 * the child alone, the other to have a process that can be killed in the middle of a save.
 */
#include "core/fs/atomic_save.hpp"
#include "tests/support/temp_folder.hpp"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kavro::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order, so only sorted lists can be compared with a literal
  // or with an earlier listing.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicSave, creates_missing_folders_and_replaces_an_existing_file_without_leftovers) {
  TempFolder temp;
  const stdfs::path target = temp / "a/b/project.json";
  ASSERT_TRUE(save_file_atomically(target, "{\"v\":1}"));
  EXPECT_EQ(read_file(target), "{\"v\":1}");
  ASSERT_TRUE(save_file_atomically(target, "{\"v\":2}"));
  EXPECT_EQ(read_file(target), "{\"v\":2}");
  EXPECT_EQ(names_in(temp / "a/b"), std::vector<std::string>{"project.json"});

  // Empty content is a valid save: it must leave a file of zero bytes, neither refuse nor remove
  // the target.
  ASSERT_TRUE(save_file_atomically(target, ""));
  EXPECT_TRUE(stdfs::exists(target));
  EXPECT_EQ(stdfs::file_size(target), 0u);
}

TEST(AtomicSave, writes_through_a_linked_folder_into_the_resolved_folder) {
  TempFolder temp;
  stdfs::create_directory(temp / "real");
  stdfs::create_directory_symlink(temp / "real", temp / "link");
  ASSERT_TRUE(save_file_atomically(temp / "link/x.json", "x"));
  EXPECT_EQ(read_file(temp / "real/x.json"), "x");
  EXPECT_EQ(names_in(temp / "real"), std::vector<std::string>{"x.json"});
}

TEST(AtomicSave, a_fixed_temporary_name_reuses_a_leftover_and_leaves_nothing_behind) {
  TempFolder temp;
  const stdfs::path target = temp / "map.json";
  const AtomicSaveOptions options{.temporary_name = "map.json.tmp"};
  // A crash between the write and the rename leaves the fixed name behind.
  write_file(temp / "map.json.tmp", "stale content that is longer");
  // The leftover holds 28 bytes and the new content 2, so a save that reused the file without
  // emptying it would leave old text after "{}".
  ASSERT_TRUE(save_file_atomically(target, "{}", options));
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"map.json"});

  // The rename cannot replace a folder: the temporary file goes and the folder stays.
  const stdfs::path occupied = temp / "taken";
  stdfs::create_directories(occupied / "inside");
  auto refused = save_file_atomically(occupied, "x", AtomicSaveOptions{.temporary_name = "t.tmp"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kAtomicSaveFailed);
  EXPECT_FALSE(stdfs::exists(temp / "t.tmp"));
  EXPECT_TRUE(stdfs::is_directory(occupied / "inside"));

  // A temporary name must be a single file name; one with a slash would point into another folder
  // and is refused.
  EXPECT_FALSE(save_file_atomically(target, "x", AtomicSaveOptions{.temporary_name = "a/b"}));
}

struct FailureCase {
  const char* name;
  // Builds the situation in the folder and returns the target to save to.
  stdfs::path (*arrange)(const stdfs::path& folder);
  // Owns its text because some cases build it at run time from the system's message for an error
  // code.
  std::string expected;
  // The file whose previous content must survive, relative to the folder (empty: none).
  const char* survivor;
};

class AtomicSaveFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AtomicSaveFailure, keeps_the_previous_content_and_leaves_no_temporary_file) {
  TempFolder temp;
  write_file(temp / "old.json", "old");
  const stdfs::path target = GetParam().arrange(temp.path());
  // Taken after arrange, since some cases create a folder of their own that belongs in both
  // listings.
  const std::vector<std::string> before = names_in(temp.path());

  const Status saved = save_file_atomically(target, "new content");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, GetParam().expected);
  EXPECT_EQ(read_file(temp / "old.json"), "old");
  EXPECT_EQ(names_in(temp.path()), before);
  // names_in does not look into subfolders, so a temporary file dropped inside the arranged folder
  // would show only in this emptiness check.
  if (*GetParam().survivor != '\0') {
    EXPECT_TRUE(stdfs::is_directory(temp / GetParam().survivor));
    EXPECT_TRUE(stdfs::is_empty(temp / GetParam().survivor));
  }
}

// The first two targets are refused by their form alone. The name of 250 letters fits the usual
// limit of 255 bytes, so the target itself would be allowed and it is the longer temporary name
// that fails. The folder target gets as far as the rename, hence the general kAtomicSaveFailed.
INSTANTIATE_TEST_SUITE_P(
    Table, AtomicSaveFailure,
    ::testing::Values(
        FailureCase{"relative_target", [](const stdfs::path&) { return stdfs::path("x.json"); },
                    std::string(kInvalidSavePath), ""},
        FailureCase{"file_system_root", [](const stdfs::path&) { return stdfs::path("/"); },
                    std::string(kInvalidSavePath), ""},
        FailureCase{"parent_below_a_file",
                    [](const stdfs::path& folder) { return folder / "old.json/sub/x.json"; },
                    std::error_code(ENOTDIR, std::system_category()).message(), ""},
        FailureCase{"temporary_name_too_long",
                    [](const stdfs::path& folder) { return folder / std::string(250, 'n'); },
                    std::error_code(ENAMETOOLONG, std::system_category()).message(), ""},
        FailureCase{"target_without_file_name",
                    [](const stdfs::path& folder) {
                      stdfs::create_directory(folder / "sub");
                      // The trailing slash leaves the path with an empty file name, although the
                      // folder it names exists.
                      return folder / "sub/";
                    },
                    std::string(kInvalidFileName), "sub"},
        FailureCase{"target_is_a_folder",
                    [](const stdfs::path& folder) {
                      stdfs::create_directory(folder / "dir.json");
                      return folder / "dir.json";
                    },
                    std::string(kAtomicSaveFailed), "dir.json"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs `body` in a child process and returns its exit status; limits set there stay there.
int in_child(void (*body)(const stdfs::path&), const stdfs::path& folder) {
  const pid_t child = ::fork();
  if (child == 0) {
    // A body may end the child with its own code; if it returns, the child leaves with 0. Either
    // way _exit is used, so the child never runs on into the remaining tests or flushes output
    // buffers copied from the parent.
    body(folder);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // This is the raw value from waitpid, which the caller must take apart with WIFEXITED and
  // WEXITSTATUS.
  return status;
}

TEST(AtomicSave, write_failure_reports_the_system_text_and_keeps_the_old_target) {
  TempFolder temp;
  write_file(temp / "data.json", "old");
  // A file size limit makes the kernel refuse the write part-way (EFBIG), as a full disk would.
  const int status = in_child(
      [](const stdfs::path& folder) {
        // By default SIGXFSZ kills the process at the limit; once ignored, the write returns EFBIG
        // and the save can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both 16 bytes, so of the 4096 bytes below only the first 16 can
        // reach a file.
        const rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const Status saved = save_file_atomically(folder / "data.json", std::string(4096, 'x'));
        const std::string expected = std::string(kWriteFailedPrefix) +
                                     std::error_code(EFBIG, std::system_category()).message();
        ::_exit(!saved && saved.error().message == expected ? 0 : 1);
      },
      temp.path());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(temp / "data.json"), "old");
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"data.json"});
}

// A target is whole when it is the old text or one complete fill of a single letter.
bool is_whole(const std::string& content, std::size_t size) {
  if (content == "old")
    return true;
  // The size is compared first, so front() is not reached for an empty content as long as size is
  // above zero. With size 4, "aaaa" passes, while "aab" and "aabb" do not.
  return content.size() == size && content.find_first_not_of(content.front()) == std::string::npos;
}

TEST(AtomicSave, a_process_killed_while_saving_never_leaves_a_partial_target) {
  TempFolder temp;
  // Large enough for a save to take a while, so that a kill can land inside it.
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  const stdfs::path target = temp / "store.json";
  for (int round = 0; round < 12; ++round) {
    write_file(target, "old");
    // The child sends one byte through this pipe when it is about to start saving, so the delay
    // below does not count the time for fork and setup.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      // Both contents are built before the ready byte is sent, to keep their cost out of the
      // delay.
      const std::string contents[] = {std::string(kSize, 'a'), std::string(kSize, 'b')};
      ::write(ready[1], "r", 1);
      // Runs until the kill. Alternating the letters makes a mix of two saves visible to is_whole.
      for (int i = 0;; ++i)
        (void)save_file_atomically(target, contents[i % 2]);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own writing end, so a child that dies early gives end of file
    // here, not an endless wait.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // Spread the kills over the write, the sync and the rename of the first saves.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(is_whole(read_file(target), kSize)) << "round " << round;
  }
}

} // namespace
} // namespace kavro::fs
