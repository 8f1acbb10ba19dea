/*
 * Prepares repeatable data for the asset benchmarks and condenses their timing samples. A
 * temporary root supplies the slot that the database options point to, and a connection opened
 * with those options is then handed to the filler. The root must therefore outlive the options and
 * the connection. Setup failures are thrown as `std::runtime_error`, so a benchmark never runs on
 * a partly filled library.
 */
#pragma once

// A library of many assets in a temporary runtime root, written in one transaction through the
// library's own connection, for the asset benchmarks.

#include "assets/db/asset.hpp"
#include "assets/db/asset_database.hpp"
#include "core/clock.hpp"
#include "core/uuid.hpp"
#include "percentile.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavro::assets::bench {

// Owns a unique directory and deletes it with all its contents at the end. Copying is disabled
// because two owners would both delete the same tree.
class BenchRoot {
public:
  BenchRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavro-bench-XXXXXX").string();
    // `mkdtemp` replaces the `XXXXXX` in place, so the string has to be writable and holds the
    // real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (!slot_.set(path_ / "root"))
      throw std::runtime_error("root set twice");
  }
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;
  ~BenchRoot() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  const shell::RuntimeRootSlot& slot() const { return slot_; }

private:
  std::filesystem::path path_;
  shell::RuntimeRootSlot slot_;
};

// Keeps a pointer to the slot inside `root`, so a temporary must not be passed. Both callbacks
// discard what they are given.
inline AssetDbOptions bench_options(const BenchRoot& root) {
  return AssetDbOptions{&root.slot(), [](const std::string&) {}, [](std::string_view) {}};
}

// `count` assets of every kind and source over three years, a quarter of them tagged, with
// names drawn from a small vocabulary so that free text finds a few percent of them.
inline void fill_library(AssetDbConnection& db, std::size_t count) {
  static constexpr std::array<std::string_view, 12> words = {
      "sunset", "beach", "city",     "night", "forest", "river",
      "market", "train", "portrait", "drone", "rain",   "festival"};
  static constexpr std::array<std::string_view, 5> kinds = {"video", "image", "audio", "subtitle",
                                                            "text"};
  static constexpr std::array<std::string_view, 3> sources = {"MANUAL_IMPORT", "AI_CREATOR",
                                                              "VIDEO_DOWNLOAD"};
  // The fixed seed repeats the drawn values from run to run, though the ids are new each time.
  // Adding or removing a draw shifts all values after it.
  std::mt19937_64 random(42);
  auto filled = db.with_db([&](sqlite::Database& connection) -> Status {
    // Without an explicit transaction SQLite would commit each insert on its own, which would make
    // filling a large library very slow.
    if (!connection.execute("BEGIN"))
      return fail("begin");
    for (std::size_t i = 0; i < count; ++i) {
      Asset asset;
      asset.id = Uuid::new_v4().to_string();
      asset.name = std::string(words[random() % words.size()]) + " " +
                   std::string(words[random() % words.size()]) + " " + std::to_string(i) + ".mp4";
      asset.original_path = "/home/op/media/" + asset.name;
      asset.size = 1000 + random() % 1000000000;
      asset.kind = std::string(kinds[random() % kinds.size()]);
      asset.source = std::string(sources[random() % sources.size()]);
      // Day offsets run from 0 to 1094, so the dates span 2022-01-01 to 2024-12-30, with a random
      // second of the day added.
      const auto day = std::chrono::sys_days(std::chrono::year(2022) / 1 / 1) +
                       std::chrono::days(random() % 1095);
      asset.created_at =
          kavro::format_rfc3339(kavro::WallTime(day) + std::chrono::seconds(random() % 86400));
      asset.updated_at = asset.created_at;
      asset.hash = std::string(64, 'a');
      asset.status = std::string(kStatusReady);
      if (random() % 4 == 0)
        asset.tags = {std::string(words[random() % words.size()])};
      // Durations go from 0.0 to 3599.9 in steps of a tenth. Subtitle and text assets get neither
      // a duration nor dimensions.
      if (asset.kind == "video" || asset.kind == "audio")
        asset.duration = static_cast<double>(random() % 36000) / 10.0;
      if (asset.kind == "video" || asset.kind == "image") {
        asset.width = 320 + static_cast<std::uint32_t>(random() % 3500);
        asset.height = 240 + static_cast<std::uint32_t>(random() % 2000);
      }
      // The values are bound by position, so their order must match the table's columns. The last
      // one serializes the whole asset, which is why its fields are all set before this point.
      if (!connection.execute("INSERT INTO assets VALUES(?,?,?,?,?,?,?,?)", asset.id,
                              asset.original_path, asset.hash, asset.kind, asset.source,
                              asset.created_at, asset.size, write_asset_compact(asset)))
        return fail("insert");
      for (const std::string& tag : asset.tags) {
        if (!connection.execute("INSERT OR IGNORE INTO tags VALUES(?,?)", asset.id, tag))
          return fail("tag");
      }
    }
    if (!connection.execute("COMMIT"))
      return fail("commit");
    return {};
  });
  if (!filled)
    throw std::runtime_error(filled.error().message);
}

// The p-th percentile (0 to 100) of the samples, in milliseconds.
inline double percentile_ms(std::vector<double> samples, double p) {
  // Scales `p` to a fraction, so 99 becomes 0.99. The samples are taken by value, so the caller's
  // order stays as it was; they must already be in milliseconds, as nothing is converted.
  return kavro::bench::percentile(std::move(samples), p / 100.0);
}

} // namespace kavro::assets::bench
