/*
 * Runs the copy_check_export command through the dispatcher and compares its reply with what ends
 * up on disk. Requests go through export_text, which builds the JSON arguments; a successful reply
 * is the created file's path as a JSON string. The before_create hook lets a test act between the
 * choice of a name and the creation of the file. The full-disk case runs the test binary a second
 * time, against a small mounted file system.
 */
#include "copycheck/detail/copy_export.hpp"
#include "shell/path_policy.hpp"
#include "tests/copycheck/copycheck_fixture.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace kavro::copycheck::testing {
namespace {

namespace stdfs = std::filesystem;

class CopyCheckExport : public CopyCheckFixture {
protected:
  void SetUp() override {
    CopyCheckFixture::SetUp();
    // The base SetUp registers the commands but does not make this folder, and an export into a
    // missing folder is refused.
    stdfs::create_directories(out);
  }

  shell::Reply export_text(const std::string& folder, const std::string& title,
                           const std::string& text, const std::string& format) {
    return invoke("copy_check_export", R"({"folder":)" + json_string(folder) + R"(,"title":)" +
                                           json_string(title) + R"(,"text":)" + json_string(text) +
                                           R"(,"format":)" + json_string(format) + "}");
  }
  shell::Reply export_text(const std::string& title, const std::string& text,
                           const std::string& format) {
    return export_text(out.string(), title, text, format);
  }

  const stdfs::path out = temp / "out";
};

TEST_F(CopyCheckExport, writes_the_text_exactly_under_the_title_and_format) {
  const std::string text = "第一行\r\n second line\n\n\xE2\x9C\x93 end";
  struct Case {
    std::string title;
    std::string format;
    std::string name;
  };
  // The last title shows the replacement: the characters /, : and ? each become an underscore, so
  // a/b:c? gives a_b_c_.
  const std::vector<Case> cases = {
      {"t", "md", "t.md"},
      {"t", "txt", "t.txt"},
      {"审核结果", "md", "审核结果.md"},
      {"a/b:c?", "txt", "a_b_c_.txt"},
  };
  for (const Case& c : cases) {
    const stdfs::path expected = out / c.name;
    EXPECT_EQ(export_text(c.title, text, c.format), ok(json_string(expected.string()))) << c.name;
    // No byte-order mark, no heading, nothing appended, line breaks as given.
    EXPECT_EQ(read_file(expected), text) << c.name;
  }
  EXPECT_EQ(export_text("empty", "", "md"), ok(json_string((out / "empty.md").string())));
  EXPECT_EQ(stdfs::file_size(out / "empty.md"), 0U);
}

TEST_F(CopyCheckExport, the_same_title_twice_takes_the_next_free_name) {
  EXPECT_EQ(export_text("t", "one", "md"), ok(json_string((out / "t.md").string())));
  EXPECT_EQ(export_text("t", "two", "md"), ok(json_string((out / "t (1).md").string())));
  // The extension is part of the name that must be free, so t.txt is available although t.md and t
  // (1).md exist.
  EXPECT_EQ(export_text("t", "three", "txt"), ok(json_string((out / "t.txt").string())));
  EXPECT_EQ(read_file(out / "t.md"), "one");
  EXPECT_EQ(read_file(out / "t (1).md"), "two");
}

TEST_F(CopyCheckExport, refuses_other_formats_and_texts_over_the_limit_before_the_folder) {
  // 66666 three-byte characters and two bytes: exactly the limit in UTF-8, a third of it in
  // characters.
  std::string at_limit;
  for (int i = 0; i < 66666; ++i)
    at_limit += "中";
  at_limit += "ab";
  // 66666 * 3 + 2 = 200000 bytes. If the limit changes, the test stops here, since the cases below
  // would no longer sit on the boundary.
  ASSERT_EQ(at_limit.size(), kMaxExportBytes);
  EXPECT_EQ(export_text("limit", at_limit, "txt"), ok(json_string((out / "limit.txt").string())));
  EXPECT_EQ(read_file(out / "limit.txt"), at_limit);

  for (const std::string format : {"MD", "Md", "TXT", "doc", "", ".md", "md "}) {
    EXPECT_EQ(export_text("f", "x", format), error(kExportInvalid)) << format;
  }
  EXPECT_EQ(export_text("over", at_limit + "c", "md"), error(kExportInvalid));
  // With a valid format a relative folder is answered with shell::kChooseFullPath, so
  // kExportInvalid here shows which check runs first.
  EXPECT_EQ(export_text("relative", "over", "x", "MD"), error(kExportInvalid))
      << "the format is checked before the folder";
  EXPECT_EQ(std::distance(stdfs::directory_iterator(out), {}), 1) << "only limit.txt";
}

TEST_F(CopyCheckExport, passes_the_save_folder_refusals_on) {
  write_file(temp / "a-file", "x");
  struct Case {
    std::string folder;
    std::string_view refusal;
  };
  const std::vector<Case> cases = {
      {"", shell::kChooseFullPath},
      {"relative/folder", shell::kChooseFullPath},
      {"//server/share", shell::kChooseWritableFolder},
      {"/" + std::string(1100, 'a'), shell::kChooseWritableFolder},
      {(temp / "missing").string(), shell::kSaveFolderMissing},
      {(temp / "a-file").string(), shell::kChooseFolder},
      {"/usr", shell::kSystemFolderRefused},
  };
  for (const Case& c : cases)
    EXPECT_EQ(export_text(c.folder, "t", "x", "md"), error(c.refusal)) << c.folder;
}

TEST_F(CopyCheckExport, a_name_taken_after_it_was_chosen_is_never_overwritten) {
  // The hook registered in SetUp looks this member up at call time, so assigning it now takes
  // effect. The rival file appears just after t.md was found free, and the export must fail
  // instead of replacing it or trying another name.
  before_create = [](const stdfs::path& chosen) { write_file(chosen, "a rival export"); };
  EXPECT_EQ(export_text("t", "mine", "md"), error(kExportNotCreated));
  EXPECT_EQ(read_file(out / "t.md"), "a rival export");

  // A link planted at the chosen name is not followed.
  const stdfs::path outside = temp / "outside.txt";
  write_file(outside, "kept");
  before_create = [&](const stdfs::path& chosen) { stdfs::create_symlink(outside, chosen); };
  EXPECT_EQ(export_text("u", "mine", "md"), error(kExportNotCreated));
  EXPECT_TRUE(stdfs::is_symlink(out / "u.md"));
  EXPECT_EQ(read_file(outside), "kept");

  // Left set, the hook would plant another link at the next chosen name and make this export fail
  // too.
  before_create = nullptr;
  EXPECT_EQ(export_text("u", "mine", "md"), ok(json_string((out / "u (1).md").string())))
      << "a name occupied by a link is not free";
}

TEST_F(CopyCheckExport, answers_the_resolved_path_with_unpaired_bytes_replaced) {
  // The byte FF never occurs in valid UTF-8. The reply has to be text, so it shows EF BF BD, the
  // encoding of U+FFFD, in its place, while the file itself is stored under the raw name.
  const stdfs::path real = temp / "real\xFF";
  stdfs::create_directory(real);
  stdfs::create_directory_symlink(real, temp / "link");
  EXPECT_EQ(export_text((temp / "link").string(), "t", "x", "md"),
            ok(json_string((temp / "real\xEF\xBF\xBD/t.md").string())));
  EXPECT_EQ(read_file(real / "t.md"), "x");
}

// The full disk is a 64 KiB tmpfs, mounted in a user and mount namespace of the test's own: the
// test runs itself again inside one, with the mounted folder named in this variable.
constexpr const char* kFullDiskFolder = "KAVRO_TEST_FULL_DISK_FOLDER";

// The outer run finds the variable unset and starts the inner run; the inner one takes the first
// branch and returns before it could launch another.
TEST_F(CopyCheckExport, a_full_disk_fails_the_write_and_leaves_the_partial_file) {
  if (const char* folder = std::getenv(kFullDiskFolder)) {
    // 200000 bytes cannot fit in 64 KiB (65536 bytes), so the write breaks off partway.
    const std::string text(kMaxExportBytes, 'z');
    EXPECT_EQ(export_text(folder, "full", text, "txt"), error(kExportNotWritten));
    const stdfs::path partial = stdfs::path(folder) / "full.txt";
    ASSERT_TRUE(stdfs::is_regular_file(partial));
    EXPECT_GT(stdfs::file_size(partial), 0U);
    EXPECT_LT(stdfs::file_size(partial), text.size());
    return;
  }
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user and mount namespaces here";
  // Wraps a path in single quotes for sh. A quote inside closes the string, adds an escaped quote
  // and reopens it: a'b becomes 'a'\''b'.
  const auto quoted_for_shell = [](const stdfs::path& path) {
    std::string out = "'";
    for (char c : path.string())
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string folder = quoted_for_shell(out);
  // In the inner sh, $1 is the folder to mount on; after the shift, "$@" is the test binary with
  // its filter. Exit code 77 tells a failed mount from a failing test. The link /proc/self/exe is
  // read here because inside the shell it would name another program.
  const std::string command =
      std::string(kFullDiskFolder) + "=" + folder +
      " unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 77; shift; "
      "exec \"$@\"' sh " +
      folder + " " + quoted_for_shell(stdfs::read_symlink("/proc/self/exe")) +
      " --gtest_filter=CopyCheckExport.a_full_disk_fails_the_write_and_leaves_the_partial_file";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "a tmpfs cannot be mounted here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the namespace failed (its output above)";
  // The mount was visible only inside the namespace, so seen from here the folder never held
  // full.txt.
  EXPECT_TRUE(stdfs::is_empty(out)) << "the tmpfs went with its namespace";
}

} // namespace
} // namespace kavro::copycheck::testing
