#pragma once

// A whole asset library over a temporary runtime root: its own root slot, a small runtime of its
// own, the packaged FFmpeg, short limits and a log that records the library's lines. Records can
// be written straight into the real database file for the query and library tests.

#include "assets/asset_library.hpp"
#include "assets/db/asset.hpp"
#include "assets/db/sqlite.hpp"
#include "assets/import/import_queue.hpp"
#include "assets/media/metadata_jobs.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/result.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kavro::assets::testing {

inline const std::filesystem::path kPackagedFfmpeg = kavro::testing::vendor_dir() / "ffmpeg/ffmpeg";
inline const std::filesystem::path kPackagedFfprobe =
    kavro::testing::vendor_dir() / "ffmpeg/ffprobe";

inline constexpr std::string_view kSomeHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

using kavro::testing::eventually;

// Runs `work` on the runtime and waits for its value.
using kavro::async::testing::block_on;

// A ready-made record: a text asset under `name`, with a fresh id.
Asset sample_asset(std::string name, std::string created_at = "2024-03-01T10:00:00+00:00");

// Writes the row of `asset` as the import does (columns from the record, the record as data).
void insert_asset_row(sqlite::Database& db, const Asset& asset);

// Column 0 of the first row of `sql` with `values` bound as an integer, or the database's error
// text.
template <class... V>
Result<std::int64_t> read_integer(sqlite::Database& db, std::string_view sql, const V&... values) {
  auto row = db.query_row(sql, values...);
  if (!row)
    return fail(row.error().message);
  auto value = row->integer(0);
  if (!value)
    return fail(value.error().message);
  return *value;
}

class LibraryFixture : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Adjusts the settings before the library is built.
  virtual void configure(AssetLibrarySettings&) {}

  // Runs `operation` on the library's connection and expects it to succeed.
  template <class Operation> auto db(Operation&& operation) {
    return library->database().with_db(std::forward<Operation>(operation));
  }
  void insert(const Asset& asset);
  // The stored record, read through a connection of the test's own.
  Asset stored(const std::string& id);
  // Count of rows of a fixed query on the library's connection.
  std::int64_t count(std::string_view sql, const std::string& value = {});

  // A file under the media folder.
  std::filesystem::path write_media(const std::string& name, std::string_view bytes);
  // Waits until no metadata task or background import is pending.
  bool wait_idle();

  std::vector<std::string> logged() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  std::filesystem::path database_file() const { return root / "asset-publish/assets.db"; }

  kavro::testing::TempFolder temp;
  std::filesystem::path root;
  std::filesystem::path media;
  shell::RuntimeRootSlot root_slot;
  async::Runtime runtime{async::RuntimeOptions{2, 6}};
  std::filesystem::path ffmpeg = kPackagedFfmpeg;
  std::unique_ptr<AssetLibrary> library;

private:
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

} // namespace kavro::assets::testing
