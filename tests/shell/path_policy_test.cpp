/*
 * Runs the path rules against real files in a temporary folder and compares each result with an
 * exact path or error text. The fixture builds the folders and the settings that point at them;
 * the validation tables pass rows of input through one shared checker, which takes the function
 * under test as a callable. The later tests cover cleaning a file stem, choosing a free name and
 * making runtime folders. Choosing and creating a name are run on the same folders, so the choice
 * that leaves the disk alone has to come first.
 */
#include "shell/path_policy.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_folder.hpp"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kavro::shell {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::TempFolder;
using kavro::testing::write_file;

// A string_view does not convert to std::string implicitly, so the table rows make their copies of
// the error texts through this.
std::string str(std::string_view text) {
  return std::string(text);
}

// The NUL is appended as a single character and so stays inside the text; a C string literal
// holding it would be cut off at that point.
std::string with_nul(std::string_view before, std::string_view after) {
  std::string text(before);
  text += '\0';
  text += after;
  return text;
}

// A temporary world for the rules: a protected development folder, a system folder of the
// test's own beside the real ones, a program folder with its executable, and ordinary folders.
class PathPolicyTest : public ::testing::Test {
protected:
  // Runs before each test, so no test sees files left by another. The settings are built from the
  // same temporary paths as the folders and must be kept in step with them.
  void SetUp() override {
    // Two folders below "program" differ only in case, so the temporary folder has to lie on a
    // case-sensitive file system for them to be separate.
    for (const char* folder : {"protected/src", "system", "program/video-download",
                               "program/assets", "program/Video-Download", "media", "user"}) {
      stdfs::create_directories(temp / folder);
    }
    write_file(temp / "program/kavro", "elf");
    // The prefix has no trailing slash, which is why a sibling such as "protected-sibling" also
    // falls under it.
    settings.protected_prefixes = {(temp / "protected").string()};
    settings.system_folders = built_in_path_policy().system_folders;
    // The real system folders stay in the list for the rows that name /usr and /etc. This one is
    // added because the test can write files into it.
    settings.system_folders.push_back(temp / "system");
    settings.executable_path = temp / "program/kavro";
  }

  std::string at(std::string_view relative) const { return (temp / relative).string(); }

  // An existing folder below the temporary folder whose path text is exactly `size` bytes.
  std::string folder_of_length(std::size_t size) const {
    // Each round adds a slash and one component, and the slash is the 1 taken off the room. From a
    // 20-byte start to 1024 the room is 1003, 802, 601, 400 and then 199, giving four components
    // of 200 and a last one of 199: 20 + 4 * 201 + 200 = 1024. A start already longer than `size`
    // comes back unchanged, so callers that need the exact length must check it.
    std::string path = temp.path().string();
    while (path.size() < size) {
      const std::size_t room = size - path.size() - 1;
      // Never leave a remainder too short for a component of its own.
      const std::size_t length = room > 220 ? 200 : room;
      // Components stay at 220 bytes or less, below the 255 bytes that Linux file systems commonly
      // allow for one name.
      path += "/" + std::string(length, 'd');
    }
    // The whole chain is created at once, so that a refusal of this path can be put down to its
    // length and not to a missing folder.
    stdfs::create_directories(path);
    return path;
  }

  TempFolder temp;
  PathPolicySettings settings;
};

// One row of a validation table. Exactly one of the last two fields matters: `resolved` is ignored
// when `expected` holds an error text.
struct Expectation {
  std::string input;
  std::string expected; // the error text; empty when the call succeeds
  std::string resolved; // on success: the resolved path
};

// Returns void because the ASSERT macros need that. A failed ASSERT leaves this function, so the
// remaining rows of the table are then not run.
template <class Call> void check_table(const std::vector<Expectation>& cases, Call call) {
  for (const auto& [input, expected, resolved] : cases) {
    // Rows with paths of a thousand bytes or more would flood the failure message, so those above
    // 120 bytes are shown by their first 60.
    SCOPED_TRACE(input.size() > 120 ? input.substr(0, 60) + "..." : input);
    const Result<stdfs::path> result = call(input);
    if (expected.empty()) {
      // Must stop here on failure: the next line dereferences the result, which holds no path when
      // the call failed.
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->string(), resolved);
    } else {
      ASSERT_FALSE(result) << result->string();
      EXPECT_EQ(result.error().message, expected);
    }
  }
}

// Several rows break two rules at once and so fix the order of the checks. The 1025-byte path does
// not exist, yet gets the length answer; "protected-sibling/missing" does not exist either, yet
// counts as isolated. Reordering the checks would change the text the caller receives.
TEST_F(PathPolicyTest, validate_save_folder_table) {
  const std::string exact = folder_of_length(1024);
  // Guards the boundary rows: 1024 bytes must pass and one byte more must fail, which means
  // nothing if the temporary path was already too long.
  ASSERT_EQ(exact.size(), 1024u);
  // The text of this link lies outside the protected prefix; only its target is inside, so the row
  // passes only if the path is resolved first.
  stdfs::create_directory_symlink(temp / "protected/src", temp / "to-protected");
  stdfs::create_directory_symlink("/etc", temp / "to-etc");
  write_file(temp / "user/file.txt", "x");
  check_table(
      {
          {exact, "", exact},
          {exact + "e", str(kChooseWritableFolder), ""},
          {"//server/share", str(kChooseWritableFolder), ""},
          {"\\\\server\\share", str(kChooseWritableFolder), ""},
          {"relative/folder", str(kChooseFullPath), ""},
          {"\\folder", str(kChooseFullPath), ""},
          {at("protected/src"), str(kFolderIsolated), ""},
          {at("protected-sibling/missing"), str(kFolderIsolated), ""},
          // Resolved paths are checked too: a link or ".." cannot lead into a protected folder.
          {at("to-protected"), str(kFolderIsolated), ""},
          {at("user/../protected/src"), str(kFolderIsolated), ""},
          {at("missing"), str(kSaveFolderMissing), ""},
          // The system would read the text up to the NUL: the folder "user".
          {with_nul(at("user"), "junk"), str(kSaveFolderMissing), ""},
          {at("user/file.txt"), str(kChooseFolder), ""},
          {"/usr/share", str(kSystemFolderRefused), ""},
          {"/usr", str(kSystemFolderRefused), ""},
          {"/etc/", str(kSystemFolderRefused), ""},
          {at("to-etc"), str(kSystemFolderRefused), ""},
          {at("system"), str(kSystemFolderRefused), ""},
          {at("user//./"), "", at("user")},
          // The program's own folder is not refused.
          {at("program"), "", at("program")},
      },
      [&](const std::string& text) { return validate_save_folder(text, settings); });
}

// A protected file named directly and one reached through a link give different texts, since the
// first is seen in the text and the second only after resolving. The ".." row is refused although
// it leads back to an accepted file, so here the spelling itself counts, unlike for save folders.
TEST_F(PathPolicyTest, validate_asset_file_path_table) {
  for (const char* file :
       {"media/clip.MP4", "media/notes.txt", "media/tool.exe", "protected/src/a.mp4",
        "system/a.mp4", "program/video-download/a.mp4", "program/assets/a.mp4", "program/a.mp4",
        "program/Video-Download/a.mp4"}) {
    // All these files exist, so a refusal of one of them cannot come from a missing file.
    write_file(temp / file, "x");
  }
  // A folder with an accepted extension: the name alone is not enough, the entry must also be a
  // file.
  stdfs::create_directories(temp / "media/folder.mp4");
  stdfs::create_symlink(temp / "protected/src/a.mp4", temp / "media/linked.mp4");
  // At 1100 bytes the folder exceeds the 1024 allowed for a save folder, while the file path of
  // 1107 bytes is not itself refused for its length. That separates the two limits.
  std::string deep = folder_of_length(1100);
  write_file(deep + "/a.mp4", "x");

  check_table(
      {
          {at("media/clip.MP4"), "", at("media/clip.MP4")},
          {"\\\\?\\" + at("media/notes.txt"), "", at("media/notes.txt")},
          {at("protected/src/a.mp4"), str(kAssetPathRefused), ""},
          {"/" + std::string(4096, 'a'), str(kAssetPathRefused), ""},
          {"//server/share/a.mp4", str(kAssetPathRefused), ""},
          {at("media/../media/clip.MP4"), str(kAssetPathRefused), ""},
          {"media/clip.MP4", str(kChooseLocalFile), ""},
          {at("media/missing.mp4"), str(kAssetFileMissing), ""},
          {with_nul(at("media/clip.MP4"), ".txt"), str(kAssetFileMissing), ""},
          {at("media/linked.mp4"), str(kAssetPathIsolated), ""},
          {at("media/tool.exe"), str(kUnsupportedAssetFile), ""},
          {at("media/folder.mp4"), str(kUnsupportedAssetFile), ""},
          {at("system/a.mp4"), str(kSystemAssetRefused), ""},
          {at("program/video-download/a.mp4"), "", at("program/video-download/a.mp4")},
          {at("program/assets/a.mp4"), str(kInstallResourceRefused), ""},
          {at("program/a.mp4"), str(kInstallResourceRefused), ""},
          // Folder names compare case-sensitively, as the file system does.
          {at("program/Video-Download/a.mp4"), str(kInstallResourceRefused), ""},
          // The file's folder must itself be a valid save folder.
          {deep + "/a.mp4", str(kChooseWritableFolder), ""},
      },
      [&](const std::string& text) { return validate_asset_file_path(text, settings); });
}

// The comparison works on bytes and not on path components, so "protected-sibling" matches. It is
// anchored at the start, respects case and skips a leading verbatim prefix.
TEST_F(PathPolicyTest, development_checkout_paths_match_as_byte_prefixes) {
  const std::string prefix = at("protected");
  const std::pair<std::string, bool> cases[] = {
      {prefix, true},
      {prefix + "/src/a.mp4", true},
      {prefix + "-sibling/a", true},
      {"\\\\?\\" + prefix + "/a", true},
      {at("Protected/a"), false},
      {at("media/protected"), false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_development_checkout_path(text, settings), expected) << text;
  }
  // The build protects its own checkout.
  EXPECT_TRUE(is_development_checkout_path((kavro::testing::source_dir() / "src/shell").string()));
  // Called without the fixture's settings, so the folder is judged by the built-in ones.
  EXPECT_FALSE(is_development_checkout_path(at("media")));
}

// The byte 0xFF is not valid UTF-8 and comes back as U+FFFD, the three bytes EF BF BD, so the
// components are valid text whatever the file system held.
TEST(NormalizedPathComponents, drops_the_verbatim_prefix_and_empty_pieces) {
  EXPECT_EQ(normalized_path_components("\\\\?\\/Data//X/"),
            (std::vector<std::string>{"Data", "X"}));
  EXPECT_EQ(normalized_path_components("/home/u/KavroProjects/a.json"),
            (std::vector<std::string>{"home", "u", "KavroProjects", "a.json"}));
  EXPECT_EQ(normalized_path_components(std::string("/a\xff/b")),
            (std::vector<std::string>{"a\xEF\xBF\xBD", "b"}));
}

// Spaces are trimmed before dots and each only once: " .x. " becomes ".x." and then "x", while ".
// x" loses its dot and keeps the space behind it. A stem with nothing left, or one that matches a
// reserved device name up to its first dot, gets the prefix. "COMX" gets it too, so the character
// after "COM" need not be a digit.
TEST(SanitizeFileStem, table) {
  std::string with_controls;
  // Makes 95 letters with 10 control characters among them, at 0, 9, 18 and so on up to 81.
  // Cutting at 90 characters before removing the controls would leave 80 letters, so the expected
  // 90 prove that removal comes first.
  for (int i = 0; i < 95; ++i) {
    with_controls += 'k';
    if (i % 9 == 0 && i < 90)
      with_controls += static_cast<char>(i % 2 == 0 ? 0x01 : 0x7F);
  }
  std::string chinese;
  for (int i = 0; i < 100; ++i)
    chinese += "视";
  // The literal with the byte FF is split from its "a" because a hex escape takes every hex digit
  // that follows. In the last row 66 characters make 198 bytes and a 67th would make 201, so a
  // limit in bytes applies as well as the 90 characters.
  const std::pair<std::string, std::string> cases[] = {
      {"a<b>c", "a_b_c"},
      {"<>:\"/\\|?*", "_________"},
      {"...", "视频_"},
      {"", "视频_"},
      {" .x. ", "x"},
      {". x", " x"},
      {"\xE3\x80\x80 x \xC2\xA0", "x"}, // ideographic and no-break spaces
      {"aux.mp4", "视频_aux.mp4"},
      {"CON.txt", "视频_CON.txt"},
      {"COMX", "视频_COMX"},
      {"lpt9", "视频_lpt9"},
      {"com", "com"},
      {"console", "console"},
      {std::string(100, 'a'), std::string(90, 'a')},
      {with_controls, std::string(90, 'k')},
      {"tab\there", "tabhere"},
      {std::string("\xFF") + "a", "\xEF\xBF\xBD"
                                  "a"},
      // 90 characters would be 270 bytes: the cut falls at the last whole character.
      {chinese, chinese.substr(0, 66 * 3)},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(sanitize_file_stem(input), expected) << input;
  }
}

// The number and extension add 11 bytes to the stem, and the "con." title also gets the 7-byte
// prefix for reserved names. Creating the file lets the file system itself judge the length, so
// raising the limits of the stem can fail here.
TEST_F(PathPolicyTest, longest_stem_with_number_and_extension_fits_one_file_name) {
  std::string title;
  for (int i = 0; i < 120; ++i)
    title += "视";
  for (const std::string& text : {title, "con." + title}) {
    const std::string stem = sanitize_file_stem(text);
    const stdfs::path file = temp / (stem + " (9999).mp4");
    write_file(file, "x");
    EXPECT_TRUE(stdfs::exists(file)) << file.filename().string().size() << " bytes";
  }
}

TEST_F(PathPolicyTest, unique_file_path_table) {
  const stdfs::path folder = temp / "user";
  // `arrange` is a plain function pointer, so its lambdas cannot capture and receive the folder as
  // an argument instead.
  struct Case {
    const char* name;
    void (*arrange)(const stdfs::path& folder);
    std::string stem;
    std::string extension;
    std::string expected; // file name, or the error text
    bool fails;
  };
  const Case cases[] = {
      {"free", [](const stdfs::path&) {}, "a", "mp4", "a.mp4", false},
      {"plain_name_taken", [](const stdfs::path& f) { write_file(f / "a.mp4", ""); }, "a", "mp4",
       "a (1).mp4", false},
      {"dangling_link_is_not_free",
       [](const stdfs::path& f) { stdfs::create_symlink(f / "nowhere", f / "a.mp4"); }, "a", "mp4",
       "a (1).mp4", false},
      {"folders_count_as_taken",
       [](const stdfs::path& f) {
         write_file(f / "a.mp4", "");
         stdfs::create_directory(f / "a (1).mp4");
       },
       "a", "mp4", "a (2).mp4", false},
      {"stem_is_sanitised", [](const stdfs::path&) {}, "a/b", "mp4", "a_b.mp4", false},
      {"extension_with_a_separator", [](const stdfs::path&) {}, "a", "mp4/../../x",
       str(kInvalidExtension), true},
  };
  for (const auto& [name, arrange, stem, extension, expected, fails] : cases) {
    SCOPED_TRACE(name);
    // Both the arranged entries and the file created by the previous row have to go, or the next
    // row would start counting from them.
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    arrange(folder);
    // The order matters: the first function only names a path, so the second still finds it free
    // and must return the same one. The other way round, the created file would push the second
    // answer to the next number.
    for (auto choose : {&unique_file_path, &create_unique_file}) {
      const auto result = choose(folder, stem, extension);
      if (fails) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, expected);
      } else {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, folder / expected);
      }
    }
    // Creating the file through the dangling link would make its target appear, so the target must
    // still be missing after both calls.
    if (std::string_view(name) == "dangling_link_is_not_free") {
      EXPECT_FALSE(stdfs::exists(folder / "nowhere"));
    }
  }
}

TEST_F(PathPolicyTest, unique_file_path_gives_up_after_ten_thousand_names) {
  const stdfs::path folder = temp / "user";
  write_file(folder / "a.mp4", "");
  // With the plain name this takes 10,000 names, numbers 1 to 9999 included, so no candidate is
  // left for either function.
  for (int n = 1; n <= 9999; ++n)
    write_file(folder / ("a (" + std::to_string(n) + ").mp4"), "");
  for (auto choose : {&unique_file_path, &create_unique_file}) {
    const auto result = choose(folder, "a", "mp4");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kTooManySameNames);
  }
}

TEST_F(PathPolicyTest, entries_that_cannot_be_examined_are_not_free) {
  // Below a file every name fails with ENOTDIR: none of them may be handed out.
  write_file(temp / "user/plain", "");
  const auto result = unique_file_path(temp / "user/plain", "a", "mp4");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kTooManySameNames);

  // Creating in a missing folder reports the system's reason behind a fixed text, and not that the
  // names ran out.
  const auto created = create_unique_file(temp / "missing", "a", "mp4");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message,
            str(kUniqueFileNotCreated) + std::error_code(ENOENT, std::system_category()).message());
}

// All threads ask for the same stem, so they compete for each number. A check followed by a
// separate create would let two of them receive one path.
TEST_F(PathPolicyTest, concurrent_callers_never_create_the_same_file) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  // Sized before the threads start, so the outer vector never moves and each thread appends only
  // to its own element; no lock is needed.
  std::vector<std::vector<stdfs::path>> created(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (auto path = create_unique_file(temp / "user", "clip", "mp4")) {
          created[t].push_back(*path);
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  std::set<stdfs::path> distinct;
  for (const auto& paths : created)
    distinct.insert(paths.begin(), paths.end());
  // Expects 8 * 40 = 320 paths. A duplicate shrinks the set and a failed call adds nothing, so
  // either one shows up here.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& path : distinct)
    EXPECT_TRUE(stdfs::is_regular_file(path));
}

TEST_F(PathPolicyTest, ensure_runtime_dir_creates_below_the_root_only_once_it_is_set) {
  RuntimeRootSlot slot;
  auto before = ensure_runtime_dir("video-download", slot);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, kRuntimeDirNotReady);

  ASSERT_TRUE(slot.set(temp / "root"));
  auto made = ensure_runtime_dir("copy-check/exports", slot);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, temp / "root/copy-check/exports");
  EXPECT_TRUE(stdfs::is_directory(*made));
  // A folder that already exists counts as success, so callers may ask for it each time they need
  // it.
  EXPECT_TRUE(ensure_runtime_dir("copy-check/exports", slot));

  // A file in the place of a parent folder blocks the creation below it.
  write_file(temp / "root/taken", "");
  auto refused = ensure_runtime_dir("taken/sub", slot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kRuntimeDirNotCreated);
}

} // namespace
} // namespace kavro::shell
