// The encoder cache file: what a load accepts, and the bytes a save writes.
#include "host/capture/detail/encoder_cache.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kavro::host {
namespace {

using kavro::testing::TempFolder;

// The five values stand in the order of the array form: identity, last serial, encoder,
// fingerprint, version. All differ, so a mix-up of two fields shows in a comparison.
const EncoderCacheEntry kEntry{"ro.serialno=A|ro.product.device=x", "emulator-5554",
                               "c2.qti.avc.encoder", "scrcpy=3.3.4;c2.qti.avc.encoder:hardware",
                               "3.3.4"};

// The path lies in a "host" folder that is not created here. Tests that save first depend on the
// save to create it; load_text() creates it itself.
class encoder_cache : public ::testing::Test {
protected:
  TempFolder folder;
  std::filesystem::path path = folder.path() / "host" / "encoder-adaptation-v1.json";

  // Replaces whatever the file held before, so the cases of one test can run one after another on
  // the same path.
  EncoderCacheFile load_text(const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    kavro::testing::write_file(path, text);
    return load_encoder_cache(path);
  }
};

// A load never returns part of a file: one bad entry or field empties the whole result, and the
// caller sees a valid version 1 cache without entries.
TEST_F(encoder_cache, reads_object_and_array_forms_and_refuses_any_fault) {
  const std::string entry_object =
      R"({"identity":"ro.serialno=A|ro.product.device=x","last_serial":"emulator-5554",)"
      R"("encoder":"c2.qti.avc.encoder","capability_fingerprint":)"
      R"("scrcpy=3.3.4;c2.qti.avc.encoder:hardware","scrcpy_version":"3.3.4"})";
  const std::string entry_array =
      R"(["ro.serialno=A|ro.product.device=x","emulator-5554","c2.qti.avc.encoder",)"
      R"("scrcpy=3.3.4;c2.qti.avc.encoder:hardware","3.3.4"])";
  const EncoderCacheFile one{1, {kEntry}};
  const EncoderCacheFile empty{1, {}};
  struct Case {
    std::string text;
    EncoderCacheFile expected;
  };
  // The first three load: objects, arrays by position, and keys in another order with an unknown
  // one ignored. The rest are refused: a version other than the integer 1 (even 1.0), a repeated
  // key, missing entries, an entry without its scrcpy_version, a number in place of a string, and
  // text that is not JSON.
  const std::vector<Case> cases{
      {R"({"version":1,"entries":[)" + entry_object + "]}", one},
      {"  [1,[" + entry_array + "]]\n", one},
      {R"({"entries":[)" + entry_array + R"(],"version":1,"other":[1,2]})", one},
      {R"({"version":2,"entries":[)" + entry_object + "]}", empty},
      {R"({"version":1.0,"entries":[]})", empty},
      {R"({"version":256,"entries":[]})", empty},
      {R"({"version":1,"version":1,"entries":[]})", empty},
      {R"({"version":1})", empty},
      {"[1]", empty},
      {R"({"version":1,"entries":[{"identity":"a","last_serial":"b","encoder":"c",)"
       R"("capability_fingerprint":"d"}]})",
       empty},
      {R"({"version":1,"entries":[{"identity":"a","identity":"a","last_serial":"b",)"
       R"("encoder":"c","capability_fingerprint":"d","scrcpy_version":"e"}]})",
       empty},
      {R"({"version":1,"entries":[["a","b","c","d",5]]})", empty},
      {"not json", empty},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(load_text(text), expected) << text;
}

TEST_F(encoder_cache, a_missing_file_or_a_fifo_in_its_place_is_an_empty_cache_at_once) {
  // A missing file is the normal first run, so it gives an empty cache and no error.
  EXPECT_EQ(load_encoder_cache(path), (EncoderCacheFile{1, {}}));
  std::filesystem::create_directories(path.parent_path());
  // No writer ever comes: a reader that waited for one would hold the capture start.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(load_encoder_cache(path), (EncoderCacheFile{1, {}}));
}

TEST_F(encoder_cache, saves_pretty_json_through_the_temporary_file) {
  // This save also creates the "host" folder.
  ASSERT_TRUE(save_encoder_cache(path, EncoderCacheFile{1, {kEntry}}));
  // The exact bytes are compared: two spaces per level, keys in a fixed order and no newline at
  // the end.
  EXPECT_EQ(kavro::testing::read_file(path), R"({
  "version": 1,
  "entries": [
    {
      "identity": "ro.serialno=A|ro.product.device=x",
      "last_serial": "emulator-5554",
      "encoder": "c2.qti.avc.encoder",
      "capability_fingerprint": "scrcpy=3.3.4;c2.qti.avc.encoder:hardware",
      "scrcpy_version": "3.3.4"
    }
  ]
})");
  // The temporary file has the target's name plus ".tmp"; after the rename nothing of it may
  // remain.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "host" / "encoder-adaptation-v1.json.tmp"));
  // Saves over an existing file, which must be replaced as a whole and not keep a tail of the
  // longer text.
  ASSERT_TRUE(save_encoder_cache(path, EncoderCacheFile{1, {}}));
  EXPECT_EQ(kavro::testing::read_file(path), "{\n  \"version\": 1,\n  \"entries\": []\n}");
  EXPECT_EQ(load_encoder_cache(path), (EncoderCacheFile{1, {}}));
}

TEST_F(encoder_cache, a_failed_rename_leaves_the_old_file_and_the_next_save_retries) {
  ASSERT_TRUE(save_encoder_cache(path, EncoderCacheFile{1, {}}));
  const auto before = kavro::testing::read_file(path);
  // A folder where the file should be replaced: the rename fails.
  const auto blocked = folder.path() / "blocked" / "encoder-adaptation-v1.json";
  // The target path itself becomes a folder with content, which a rename of a file cannot replace.
  std::filesystem::create_directories(blocked / "inside");
  EXPECT_FALSE(save_encoder_cache(blocked, EncoderCacheFile{1, {kEntry}}));
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
  // The temporary file had been written by then, so the failed save has to remove it.
  EXPECT_FALSE(std::filesystem::exists(blocked.parent_path() / "encoder-adaptation-v1.json.tmp"));
  std::filesystem::remove_all(blocked);
  // With the folder gone the same call succeeds, so the failure left nothing behind that blocks a
  // retry.
  EXPECT_TRUE(save_encoder_cache(blocked, EncoderCacheFile{1, {kEntry}}));
  EXPECT_EQ(load_encoder_cache(blocked), (EncoderCacheFile{1, {kEntry}}));
  EXPECT_EQ(kavro::testing::read_file(path), before);
}

// The old file has 35 bytes, so the limit is 36: the old content fits, while 50 entries cannot be
// written in full. The write to the temporary file fails and the rename must not happen.
TEST_F(encoder_cache, a_failed_write_leaves_the_old_file_and_no_temporary) {
  ASSERT_TRUE(save_encoder_cache(path, EncoderCacheFile{1, {}}));
  const auto before = kavro::testing::read_file(path);
  const EncoderCacheFile many{1, std::vector<EncoderCacheEntry>(50, kEntry)};
  // The condition runs while the limit is in force and is true when the save reports its failure.
  EXPECT_TRUE(kavro::testing::holds_with_file_size_limit(
      before.size() + 1, [&] { return !save_encoder_cache(path, many); }));
  EXPECT_EQ(kavro::testing::read_file(path), before);
  std::vector<std::string> names;
  // The whole folder is listed, so a leftover temporary file is found under any name.
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"encoder-adaptation-v1.json"});
}

} // namespace
} // namespace kavro::host
