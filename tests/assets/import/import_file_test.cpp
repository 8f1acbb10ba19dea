/*
 * Real files are written to a media folder and imported into a library, and the answer, the stored
 * record and the rows in the related tables are then checked against each other. Digests are
 * compared with those of the system's sha256sum, so the expected values do not come from the code
 * under test. An import of media also queues a metadata task that changes the record later, so a
 * test that reads the final status must first wait for the library to become idle.
 */
#include "assets/db/asset_store.hpp"
#include "assets/import/import_file.hpp"
#include "core/process/process.hpp"
#include "tests/assets/support/library_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kavro::assets {
namespace {

namespace stdfs = std::filesystem;

std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The i / 251 term shifts the pattern so that it does not simply repeat every 256 bytes: byte 0
  // is 0 but byte 256 is 1. A block read from the wrong offset therefore gives other bytes.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

// The digest as the system's own sha256sum computes it.
std::string sha256sum(const stdfs::path& file) {
  process::Command command;
  command.program = "/usr/bin/sha256sum";
  command.args = {file.string()};
  auto output = process::run_blocking(std::move(command));
  EXPECT_TRUE(output && output->status.success());
  // The tool prints the digest, then the file name; the first 64 characters are the hexadecimal
  // digest.
  return output ? output->standard_output.bytes.substr(0, 64) : std::string();
}

class ImportFileTest : public testing::LibraryFixture {
protected:
  // The defaults describe a plain manual import: no project, and a duplicate is reported rather
  // than added again.
  Result<json::Value> import(const stdfs::path& path, bool force = false,
                             std::optional<std::string> project = std::nullopt,
                             std::string_view source = kSourceManualImport) {
    return import_asset_file(library->settings(), library->database(), library->metadata(),
                             path.string(), source, std::move(project), force);
  }
  static std::string id_of(const json::Value& answer) {
    return answer.at("asset").at("id").get<std::string>();
  }
};

TEST_F(ImportFileTest, the_quick_fingerprint_covers_the_length_and_both_ends) {
  // The sizes surround the 65536-byte block. At 65537 the head and tail overlap in all but one
  // byte, at 131072 they meet exactly, and at 300000 the 168928 bytes between them are left out.
  for (std::size_t size : {0u, 1u, 65536u, 65537u, 131072u, 300000u}) {
    SCOPED_TRACE(size);
    const std::string content = pattern_bytes(size);
    const stdfs::path file = write_media("f.bin", content);
    std::string expected_input;
    // The length goes first as eight bytes, lowest byte first, so 65537 becomes 01 00 01 followed
    // by five zeros. Files with equal ends but different lengths thus hash differently.
    for (int i = 0; i < 8; ++i)
      expected_input += static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xff);
    expected_input += content.substr(0, 65536);
    // A file of up to 65536 bytes is already whole in the head, so no tail is added and its bytes
    // are not hashed twice.
    if (size > 65536)
      expected_input += content.substr(size - 65536);
    const stdfs::path reference = write_media("reference.bin", expected_input);

    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto quick = quick_fingerprint(fd, size);
    ::close(fd);
    ASSERT_TRUE(quick);
    EXPECT_EQ(*quick, sha256sum(reference));
    EXPECT_EQ(hash_asset_file(file), sha256sum(file));
  }
  EXPECT_EQ(hash_asset_file(write_media("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_asset_file(media / "missing").error().message, kAssetUnreadable);
}

TEST_F(ImportFileTest, a_new_file_becomes_a_record_with_its_rows) {
  const stdfs::path real = media / "real";
  stdfs::create_directories(real);
  // Importing through a linked folder makes the given path differ from the real one, so the stored
  // path shows whether links were resolved.
  stdfs::create_directory_symlink(real, media / "via-link");
  kavro::testing::write_file(real / "notes.TXT", "hello");
  auto answer = import(media / "via-link/notes.TXT", false, "project-7", kSourceAiCreator);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_FALSE(answer->at("duplicate").get<bool>());
  EXPECT_EQ(answer->begin().key(), "asset");

  const Asset asset = stored(id_of(*answer));
  EXPECT_EQ(asset.original_path, (real / "notes.TXT").string()) << "the canonical path";
  EXPECT_EQ(asset.name, "notes.TXT");
  EXPECT_EQ(asset.kind, kKindText);
  EXPECT_EQ(asset.status, kStatusReady);
  EXPECT_EQ(asset.source, kSourceAiCreator);
  EXPECT_EQ(asset.source_project_id, "project-7");
  EXPECT_EQ(asset.size, 5u);
  EXPECT_EQ(asset.hash, sha256sum(real / "notes.TXT"));
  EXPECT_EQ(asset.created_at, asset.updated_at);
  EXPECT_TRUE(parse_rfc3339(asset.created_at));
  EXPECT_NE(asset.created_at.find("+00:00"), std::string::npos);
  EXPECT_FALSE(asset.favorite);
  EXPECT_TRUE(asset.tags.empty());
  // The created and path columns repeat values held in the JSON record and must agree with it. The
  // inner query needs no condition, as the library holds a single asset.
  EXPECT_EQ(count("SELECT count(*) FROM assets WHERE created=(SELECT json_extract(data,"
                  "'$.createdAt') FROM assets) AND path=json_extract(data,'$.originalPath')"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM asset_fingerprints WHERE asset_id=?", asset.id), 1);
  EXPECT_EQ(count("SELECT count(*) FROM asset_relations WHERE project_id='project-7'"), 1);
}

TEST_F(ImportFileTest, the_same_content_is_a_duplicate_unless_forced) {
  const stdfs::path first = write_media("a/clip.txt", "same content");
  const stdfs::path second = write_media("b/other name.txt", "same content");
  auto original = import(first);
  ASSERT_TRUE(original);
  // Naming a project on this repeated import lets the later count show that a duplicate gets no
  // relation row; the first import named none.
  auto again = import(first, false, "p");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->at("duplicate").get<bool>());
  EXPECT_EQ(again->at("asset"), original->at("asset"));
  auto elsewhere = import(second);
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->at("duplicate").get<bool>()) << "the path takes no part";
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM asset_relations"), 0) << "a duplicate adds no link";

  // Forcing skips the duplicate answer and gives the same file a second record under a new id,
  // with its own fingerprint row.
  auto forced = import(first, true);
  ASSERT_TRUE(forced);
  EXPECT_FALSE(forced->at("duplicate").get<bool>());
  EXPECT_NE(id_of(*forced), id_of(*original));
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM asset_fingerprints"), 2);
}

TEST_F(ImportFileTest, an_asset_without_a_fingerprint_matches_any_file_of_its_digest_and_size) {
  auto original = import(write_media("a.txt", "content"));
  ASSERT_TRUE(original);
  // Removing the rows leaves an asset with no quick fingerprint to compare, so the match has to
  // come from the digest and size in its record.
  ASSERT_TRUE(db([](sqlite::Database& connection) -> Status {
    if (!connection.execute("DELETE FROM asset_fingerprints"))
      return fail("delete");
    return {};
  }));
  auto again = import(write_media("b.txt", "content"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->at("duplicate").get<bool>());
}

TEST_F(ImportFileTest, refuses_what_it_cannot_take_and_writes_nothing) {
  // The first file has a supported extension and fails on its size, the second has content and
  // fails on its extension, and the relative path is refused for its form.
  const std::pair<stdfs::path, std::string_view> cases[] = {
      {write_media("empty.mp4", ""), kFileEmpty},
      {write_media("archive.zip", "zip"), "请选择受支持的普通素材文件"},
      {media / "missing.mp4", "素材文件不存在"},
      {"relative/clip.mp4", "请选择本机文件"},
  };
  for (const auto& [path, error] : cases) {
    auto refused = import(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message, error) << path;
  }
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);
}

TEST_F(ImportFileTest, media_starts_checking_and_text_starts_ready) {
  auto video = import(write_media("CLIP.MP4", "not really a video"));
  ASSERT_TRUE(video);
  EXPECT_EQ(video->at("asset").at("kind"), "video");
  // This status is read from the answer, which was built at import, so the metadata task cannot
  // change it in the meantime.
  EXPECT_EQ(video->at("asset").at("status"), "CHECKING");
  // Without the wait, the stored status could still be the initial one when the next line reads
  // it.
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(stored(id_of(*video)).status, kStatusUnreadable) << "its metadata task ran";
  auto subtitle = import(write_media("a.srt", "1\n00:00:00,000 --> 00:00:01,000\nhi\n"));
  ASSERT_TRUE(subtitle);
  EXPECT_EQ(subtitle->at("asset").at("status"), "READY");
}

TEST_F(ImportFileTest, a_failed_fingerprint_row_leaves_the_asset_without_a_metadata_task) {
  ASSERT_TRUE(db([](sqlite::Database& connection) -> Status {
    // A temporary trigger belongs to the connection that creates it, so the import must run on
    // that same connection for the insert to be refused.
    if (!connection.execute("CREATE TEMP TRIGGER refuse BEFORE INSERT ON asset_fingerprints "
                            "BEGIN SELECT RAISE(ABORT,'refused by the test'); END"))
      return fail("trigger");
    return {};
  }));
  auto refused = import(write_media("clip.mp4", "bytes"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "本地素材库操作失败：refused by the test");
  // The asset row stays although the import reports an error, so it was written before the
  // fingerprint and is not rolled back with it. It remains at its initial status because the task
  // is queued after the step that failed.
  EXPECT_EQ(count("SELECT count(*) FROM assets WHERE json_extract(data,'$.status')='CHECKING'"), 1);
  EXPECT_EQ(library->metadata().pending(), 0u);
}

} // namespace
} // namespace kavro::assets
