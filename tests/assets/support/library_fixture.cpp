/*
 * Builds a fresh asset library over temporary folders for each test and takes it down again. SetUp
 * sets the root, fills the settings, lets the test adjust them through configure and only then
 * creates the library. Records go in through the library's connection and are read back through a
 * separate one, so a test sees what really reached the file.
 */
#include "tests/assets/support/library_fixture.hpp"

#include "core/uuid.hpp"
#include "shell/path_policy.hpp"
#include "tests/support/waiting.hpp"

namespace kavro::assets::testing {

Asset sample_asset(std::string name, std::string created_at) {
  Asset asset;
  asset.id = Uuid::new_v4().to_string();
  asset.original_path = "/tmp/" + name;
  asset.name = std::move(name);
  asset.size = 10;
  asset.kind = std::string(kKindText);
  asset.source = std::string(kSourceManualImport);
  // The first use copies the text and the second moves it, so their order matters.
  asset.created_at = created_at;
  asset.updated_at = std::move(created_at);
  asset.hash = std::string(kSomeHash);
  asset.status = std::string(kStatusReady);
  return asset;
}

void insert_asset_row(sqlite::Database& db, const Asset& asset) {
  // The values are bound by position and must follow the table's column order. The last one is the
  // whole record as JSON, the only column that stored() reads.
  auto inserted = db.execute("INSERT INTO assets VALUES(?,?,?,?,?,?,?,?)", asset.id,
                             asset.original_path, asset.hash, asset.kind, asset.source,
                             asset.created_at, asset.size, write_asset_compact(asset));
  ASSERT_TRUE(inserted) << inserted.error().message;
}

void LibraryFixture::SetUp() {
  root = temp / "root";
  media = temp / "media";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(media);
  ASSERT_TRUE(root_slot.set(root));
  AssetLibrarySettings settings;
  settings.root_slot = &root_slot;
  settings.path_policy = &shell::built_in_path_policy();
  settings.runtime = &runtime;
  // The member is read at each call, so a test can change ffmpeg even after SetUp.
  settings.media_runtime = [this]() -> Result<std::filesystem::path> { return ffmpeg; };
  settings.tool_time_limit = kavro::testing::kGenerousLimit;
  settings.log = [this](std::string_view line) {
    std::lock_guard lock(log_mutex_);
    log_.emplace_back(line);
  };
  settings.clock = &system_clock();
  configure(settings);
  library = std::make_unique<AssetLibrary>(std::move(settings));
}

void LibraryFixture::TearDown() {
  // An EXPECT and not an ASSERT, so the shutdown below runs even when work is still pending.
  EXPECT_TRUE(wait_idle()) << "background work still pending at the end of the test";
  // The runtime stops first, so no background work can still use the library when it is destroyed.
  runtime.shutdown();
  library.reset();
}

void LibraryFixture::insert(const Asset& asset) {
  auto inserted = db([&](sqlite::Database& connection) -> Status {
    insert_asset_row(connection, asset);
    return {};
  });
  ASSERT_TRUE(inserted) << inserted.error().message;
}

Asset LibraryFixture::stored(const std::string& id) {
  // A second connection sees only what has been committed.
  auto own = sqlite::Database::open(database_file(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(own);
  auto row = own->query_row("SELECT data FROM assets WHERE id=?", id);
  EXPECT_TRUE(row) << (row ? "" : row.error().message);
  if (!row)
    return Asset{};
  auto asset = parse_asset_json(*row->text(0));
  EXPECT_TRUE(asset);
  return asset ? *asset : Asset{};
}

std::int64_t LibraryFixture::count(std::string_view sql, const std::string& value) {
  auto counted = db([&](sqlite::Database& connection) {
    // An empty value means that nothing is bound, so the query must then have no placeholder.
    return value.empty() ? read_integer(connection, sql) : read_integer(connection, sql, value);
  });
  EXPECT_TRUE(counted) << (counted ? "" : counted.error().message);
  // No count can be -1, so a failed query cannot pass for a result.
  return counted.value_or(-1);
}

std::filesystem::path LibraryFixture::write_media(const std::string& name, std::string_view bytes) {
  const auto path = media / name;
  std::filesystem::create_directories(path.parent_path());
  kavro::testing::write_file(path, bytes);
  return path;
}

bool LibraryFixture::wait_idle() {
  return eventually(
      [&] { return library->metadata().pending() == 0 && library->imports().pending() == 0; });
}

} // namespace kavro::assets::testing
