/*
 * Checks how a manual import turns given paths into a list of files plus a JSON list of entries
 * for what was refused, and then how the collected files are imported. Most tests run only the
 * collecting step through collect(), which takes no database; the last one runs the whole chain
 * against the fixture's library. The files are real ones written below the media folder. Expected
 * answers are built with error() and limit(), so that whole lists are compared, their order
 * included.
 */
#include "assets/import/import_scan.hpp"
#include "core/json/writer.hpp"
#include "tests/assets/support/library_fixture.hpp"
#include "tests/support/build_paths.hpp"

#include <gtest/gtest.h>

namespace kavro::assets {
namespace {

namespace stdfs = std::filesystem;
using Paths = std::vector<std::string>;

class ImportScanTest : public testing::LibraryFixture {
protected:
  // Without a limits argument the default ScanLimits apply, under which a scan is cut after 10000
  // files. Small limits spare a test from creating that many.
  ImportCollection collect(const Paths& paths, ScanLimits limits = {}) {
    return collect_manual_import(paths, shell::built_in_path_policy(), limits);
  }
  static json::Value error(std::string_view path, std::string_view text) {
    json::Value entry = json::Value::object();
    entry["error"] = std::string(text);
    entry["path"] = std::string(path);
    return entry;
  }
  static json::Value limit() {
    json::Value entry = json::Value::object();
    entry["error"] = std::string(kScanLimitReached);
    return entry;
  }
  // The subfolders of `folder` in the order its listing yields them.
  static std::vector<stdfs::path> listed_folders(const stdfs::path& folder) {
    std::vector<stdfs::path> found;
    // The iteration order is up to the file system, so a test that depends on it has to ask for it
    // here instead of assuming sorted names.
    for (const auto& entry : stdfs::directory_iterator(folder)) {
      // is_directory() follows links, so without the second check a link to a folder, such as
      // linked-folder, would count as a subfolder.
      if (entry.is_directory() && !entry.is_symlink())
        found.push_back(entry.path());
    }
    return found;
  }
};

TEST_F(ImportScanTest, refuses_given_paths_it_may_not_import_and_goes_on) {
  const stdfs::path link = media / "link.mp4";
  stdfs::create_symlink(write_media("target.mp4", "x"), link);
  // The built-in policy refuses this path although it is given in full, with the same message as a
  // relative path or a network share.
  const std::string protected_path = (kavro::testing::source_dir() / "README.md").string();
  const std::string file = write_media("keep.txt", "x").string();
  const auto collected =
      collect({"relative.mp4", "//server/share/a.mp4", "\\\\server\\a.mp4", protected_path,
               (media / "missing.mp4").string(), link.string(), "/proc", file});
  // One entry per refused path, in the order given. The valid file at the end of the input shows
  // that earlier refusals do not stop the scan.
  const json::Value expected =
      json::Value::array({error("relative.mp4", kChooseUnprotectedLocalMedia),
                          error("//server/share/a.mp4", kChooseUnprotectedLocalMedia),
                          error("\\\\server\\a.mp4", kChooseUnprotectedLocalMedia),
                          error(protected_path, kChooseUnprotectedLocalMedia),
                          error((media / "missing.mp4").string(), kPathInaccessible),
                          error(link.string(), kLinkNotImported),
                          error("/proc", "请选择用户可写目录，不要使用系统目录")});
  EXPECT_EQ(collected.entries, expected);
  EXPECT_EQ(collected.files, Paths{file});
}

TEST_F(ImportScanTest, a_verbatim_prefix_is_tested_without_it_and_reported_with_it) {
  const std::string file = write_media("a.txt", "x").string();
  const auto collected = collect({"\\\\?\\" + file, "\\\\?\\relative"});
  EXPECT_EQ(collected.files, Paths{"\\\\?\\" + file});
  EXPECT_EQ(collected.entries,
            json::Value::array({error("\\\\?\\relative", kChooseUnprotectedLocalMedia)}));
}

TEST_F(ImportScanTest, walks_folders_depth_first_collecting_media_and_skipping_links) {
  const stdfs::path top = media / "top";
  write_media("top/a.mp4", "a");
  write_media("top/b.zip", "b");
  write_media("top/one/c.png", "c");
  write_media("top/one/deep/d.txt", "d");
  write_media("top/two/e.srt", "e");
  stdfs::create_directories(temp / "outside");
  kavro::testing::write_file(temp / "outside/never.mp4", "n");
  stdfs::create_directory_symlink(temp / "outside", top / "linked-folder");
  stdfs::create_symlink(temp / "outside/never.mp4", top / "linked.mp4");

  const auto collected = collect({top.string()});
  // Inside a folder, b.zip and the two links are passed over without an entry, unlike a link that
  // is given directly.
  EXPECT_TRUE(collected.entries.empty()) << json::write_compact(collected.entries);
  // The folder's own files first; then the subfolder its listing yields last, completely with
  // its own subfolders, before the one met before it.
  const auto subfolders = listed_folders(top);
  ASSERT_EQ(subfolders.size(), 2u);
  Paths expected{(top / "a.mp4").string()};
  // If the listing yields one before two, the result is a.mp4, two/e.srt, one/c.png,
  // one/deep/d.txt. If it yields two first, e.srt moves to the end.
  for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
    if (it->filename() == "one") {
      expected.push_back((top / "one/c.png").string());
      expected.push_back((top / "one/deep/d.txt").string());
    } else {
      expected.push_back((top / "two/e.srt").string());
    }
  }
  EXPECT_EQ(collected.files, expected);
}

TEST_F(ImportScanTest, stops_at_the_ten_thousandth_file_when_another_item_follows) {
  const stdfs::path many = media / "many";
  stdfs::create_directories(many);
  for (int i = 0; i < 10000; ++i)
    kavro::testing::write_file(many / (std::to_string(i) + ".txt"), "");
  const std::string after = write_media("after.txt", "x").string();

  // The folder fills the limit of 10000 exactly and the directly given file is still added, which
  // makes 10001.
  auto exactly = collect({many.string(), after});
  EXPECT_EQ(exactly.files.size(), 10001u) << "no further folder item: nothing is cut";
  EXPECT_TRUE(exactly.entries.empty());

  write_media("many/10000.txt", "");
  // The folder's 10001st item triggers the cut: 10000 files stay, after.txt is absent and the
  // relative path adds no error entry.
  auto cut = collect({many.string(), after, "relative"});
  EXPECT_EQ(cut.files.size(), 10000u);
  EXPECT_EQ(cut.entries, json::Value::array({limit()}))
      << "the given paths after the limit are not looked at";
}

TEST_F(ImportScanTest, stops_when_the_listings_yielded_too_many_items) {
  for (int i = 0; i < 5; ++i)
    write_media("top/skip" + std::to_string(i) + ".zip", "");
  // The first limit counts the items a listing yields, not the files collected: none of the five
  // zip files is collected, yet the fifth exceeds 4. With a limit of 5 the same folder passes.
  auto cut = collect({(media / "top").string()}, ScanLimits{4, 10000});
  EXPECT_EQ(cut.entries, json::Value::array({limit()}));
  auto whole = collect({(media / "top").string()}, ScanLimits{5, 10000});
  EXPECT_TRUE(whole.entries.empty());
}

TEST_F(ImportScanTest, imports_every_collected_file_after_the_scan_entries) {
  const stdfs::path folder = media / "folder";
  write_media("folder/a.txt", "a");
  write_media("folder/b.txt", "b");
  const std::string zip = write_media("direct.zip", "z").string();
  // a.txt reaches the import twice, once through the folder and once by its own path, because
  // collecting does not remove repeats.
  const std::string twice = (folder / "a.txt").string();
  const json::Value answer =
      scan_manual_import(library->settings(), library->database(), library->metadata(),
                         {folder.string(), zip, twice, "relative"}, false);
  ASSERT_EQ(answer.size(), 5u) << json::write_compact(answer);
  EXPECT_EQ(answer[0], error("relative", kChooseUnprotectedLocalMedia));
  std::size_t duplicates = 0;
  // Entries 1 and 2 are a.txt and b.txt in whichever order the folder listing gave, so only what
  // they share is checked.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(answer[i].at("duplicate").get<bool>());
    EXPECT_EQ(answer[i].at("asset").at("source"), "MANUAL_IMPORT");
  }
  EXPECT_EQ(answer[3], error(zip, "请选择受支持的普通素材文件"))
      << "a given file is only filtered by the import";
  duplicates += answer[4].at("duplicate").get<bool>() ? 1 : 0;
  EXPECT_EQ(duplicates, 1u) << "a file given again is a duplicate";
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 2);

  // The last argument forces the import: the same a.txt gets a third row instead of being answered
  // as a duplicate.
  const json::Value forced = scan_manual_import(library->settings(), library->database(),
                                                library->metadata(), {twice}, true);
  EXPECT_FALSE(forced.at(0).at("duplicate").get<bool>());
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 3);
  EXPECT_EQ(
      scan_manual_import(library->settings(), library->database(), library->metadata(), {}, false),
      json::Value::array());
}

} // namespace
} // namespace kavro::assets
