/*
 * Exercises the id to serial map both in memory and through its JSON file. A save takes a
 * snapshot, writes it to a temporary file next to the target and renames that into place, so the
 * file holds a whole snapshot; a load replaces the entries in memory once the whole file has
 * parsed, and otherwise leaves them alone. The first group of cases covers files, the second the
 * rules for entries. A holder that throws breaks the map's lock, and from then on look-ups,
 * changes, saves and loads fail.
 */
#include "core/fs/atomic_save.hpp"
#include "device/local_device_map.hpp"
#include "device/local_devices.hpp"
#include "shell/runtime_root.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_private_adb.hpp"
#include "tests/support/unwritable_folder.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavro::device {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::TempFolder;
using kavro::testing::write_file;
using Entries = LocalDeviceMap::Entries;

std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, so the names are sorted to compare equal from run
  // to run.
  std::sort(names.begin(), names.end());
  return names;
}

// A save as the commands make it: the answer comes once the file is written.
Status save(LocalDeviceMap& map, const stdfs::path& file) {
  // Static, so that all saves share one runtime, including those made at once by the threads of
  // the concurrent case; the language makes its first initialization thread-safe.
  static async::Runtime runtime(async::RuntimeOptions{.threads = 2});
  return async::testing::block_on(runtime, map.save(file));
}

// Breaks the map's lock the way a failing holder does.
void break_lock(LocalDeviceMap& map) {
  // The guard is destroyed while the exception unwinds, and that is what marks the lock as broken.
  // Releasing it normally would leave the map usable.
  try {
    auto guard = map.lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(LocalDeviceMapFile, an_absent_file_or_a_folder_loads_as_no_change) {
  TempFolder temp;
  LocalDeviceMap map;
  // Serves as a marker: a load that treated the missing file or the folder as an empty map would
  // succeed too, but would drop this entry.
  ASSERT_TRUE(map.replace_device_serial("kept", "S"));
  ASSERT_TRUE(map.load(temp / "local-device-map.json"));
  stdfs::create_directory(temp / "folder.json");
  ASSERT_TRUE(map.load(temp / "folder.json"));
  EXPECT_EQ(*map.snapshot(), (Entries{{"kept", "S"}}));
}

TEST(LocalDeviceMapFile, reads_objects_of_strings_and_refuses_everything_else) {
  struct Case {
    const char* content;
    bool loads;
    Entries entries;
  };
  // With a repeated key the last value wins, so "a" ends as "S2". Whitespace around the object is
  // accepted, but any other text after it, even a second object, is refused. An empty file is
  // refused as well, unlike an absent one.
  const Case cases[] = {
      {"{}", true, {}},
      {" \n{\"a\":\"S1\",\"b\":\"S2\"}\r\n ", true, {{"a", "S1"}, {"b", "S2"}}},
      {"{\"a\":\"S1\",\"a\":\"S2\"}", true, {{"a", "S2"}}},
      {"{\"\xe6\x89\x8b\":\"\\u0041\"}", true, {{"\xe6\x89\x8b", "A"}}},
      {"[]", false, {}},
      {"{\"a\":5}", false, {}},
      {"{\"a\":null}", false, {}},
      {"{\"a\":\"S\"} x", false, {}},
      {"{\"a\":\"S\"}{}", false, {}},
      {"", false, {}},
      {"{\"a\":\"\xff\"}", false, {}},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    write_file(temp / "m.json", c.content);
    LocalDeviceMap map;
    // Present before each load to tell the outcomes apart: a successful load replaces it, so "{}"
    // leaves an empty map, and a refused load must leave exactly this entry.
    ASSERT_TRUE(map.replace_device_serial("before", "B"));
    auto loaded = map.load(temp / "m.json");
    EXPECT_EQ(loaded.has_value(), c.loads) << c.content;
    if (c.loads) {
      EXPECT_EQ(*map.snapshot(), c.entries) << c.content;
    } else {
      EXPECT_FALSE(loaded.error().message.empty());
      EXPECT_EQ(*map.snapshot(), (Entries{{"before", "B"}})) << c.content;
    }
  }
}

TEST(LocalDeviceMapFile, the_reader_names_the_fault_and_where_it_is) {
  TempFolder temp;
  // The position counts from 1: in this text the brace is column 1, the key with its quotes takes
  // 2 to 4, the colon is 5 and the number is 6.
  write_file(temp / "m.json", "{\"a\":5}");
  LocalDeviceMap map;
  auto loaded = map.load(temp / "m.json");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message,
            "invalid type: integer `5`, expected a string at line 1 column 6");

  // The byte 0xC3 opens a two-byte UTF-8 sequence, but a quote follows it, so the text is not
  // valid UTF-8 and gets its own message instead of a position.
  write_file(temp / "m.json", "{\"a\":\"\xc3\"}");
  loaded = map.load(temp / "m.json");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, kLocalDeviceMapNotUtf8);
}

TEST(LocalDeviceMapFile, a_save_writes_one_compact_object_and_reads_back_the_same) {
  TempFolder temp;
  // The "root" folder does not exist yet; the save has to create it.
  const stdfs::path file = temp / "root/local-device-map.json";
  LocalDeviceMap map;
  // The quote inside the serial must be escaped in the file, while the non-ASCII id below is
  // written as it is.
  ASSERT_TRUE(map.record_claimed_device("dev-1", "R58M\"x"));
  ASSERT_TRUE(map.record_claimed_device("设备2", "192.168.1.20:5555"));
  ASSERT_TRUE(save(map, file));
  EXPECT_EQ(read_file(file), "{\"dev-1\":\"R58M\\\"x\",\"设备2\":\"192.168.1.20:5555\"}");
  EXPECT_EQ(names_in(temp / "root"), std::vector<std::string>{"local-device-map.json"});

  LocalDeviceMap again;
  ASSERT_TRUE(again.load(file));
  EXPECT_EQ(*again.snapshot(), *map.snapshot());

  // An empty map is stored as an empty object, replacing the old content.
  LocalDeviceMap empty;
  ASSERT_TRUE(save(empty, file));
  EXPECT_EQ(read_file(file), "{}");
}

TEST(LocalDeviceMapFile, a_leftover_temporary_file_is_replaced_and_a_failed_rename_keeps_the_file) {
  TempFolder temp;
  const stdfs::path file = temp / "local-device-map.json";
  // The save uses this same temporary name, so stale content there must neither block it nor end
  // up in the result.
  write_file(temp / "local-device-map.json.tmp", "half a snapshot from a crash");
  LocalDeviceMap map;
  ASSERT_TRUE(map.replace_device_serial("a", "S"));
  ASSERT_TRUE(save(map, file));
  EXPECT_EQ(read_file(file), "{\"a\":\"S\"}");
  EXPECT_FALSE(stdfs::exists(temp / "local-device-map.json.tmp"));

  // A non-empty folder in place of the file: the rename fails and nothing is deleted.
  const stdfs::path blocked = temp / "blocked/local-device-map.json";
  stdfs::create_directories(blocked / "held");
  auto saved = save(map, blocked);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(stdfs::is_directory(blocked / "held"));
  // A failed save also removes its own temporary file.
  EXPECT_FALSE(stdfs::exists(temp / "blocked/local-device-map.json.tmp"));
}

TEST(LocalDeviceMapFile, a_save_refused_on_disk_reaches_the_caller_and_a_later_one_succeeds) {
  TempFolder temp;
  const stdfs::path file = temp / "root/local-device-map.json";
  LocalDeviceMap map;
  ASSERT_TRUE(map.replace_device_serial("a", "S"));
  {
    // The folder stays unwritable until this block ends. The save after the block then succeeds
    // with the same map and path, which shows that a refusal leaves nothing behind that stops a
    // later save.
    const kavro::testing::UnwritableFolder locked(file.parent_path());
    const Status refused = save(map, file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, locked.refusal());
    EXPECT_FALSE(stdfs::exists(file));
  }
  ASSERT_TRUE(save(map, file));
  EXPECT_EQ(read_file(file), "{\"a\":\"S\"}");
}

TEST(LocalDeviceMapFile, concurrent_saves_always_leave_one_whole_snapshot) {
  TempFolder temp;
  const stdfs::path file = temp / "local-device-map.json";
  LocalDeviceMap map;
  std::vector<std::thread> savers;
  for (int i = 0; i < 4; ++i) {
    savers.emplace_back([&, i] {
      // Each thread changes only its own id, so after the joins the map holds "id0" to "id3", all
      // with "19". A save that wrote an older snapshot last would leave a smaller round in the
      // file.
      for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(map.replace_device_serial("id" + std::to_string(i), std::to_string(round)));
        ASSERT_TRUE(save(map, file));
      }
    });
  }
  for (auto& saver : savers)
    saver.join();
  LocalDeviceMap read;
  ASSERT_TRUE(read.load(file));
  // The last save to finish wrote the final state, since every save snapshots under its turn.
  EXPECT_EQ(*read.snapshot(), *map.snapshot());
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"local-device-map.json"});
}

// Saves to two files while neither can be written yet: each file gets its own snapshot, and each
// caller hears of its own file's write.
TEST(LocalDeviceMapFile, a_save_waiting_for_one_file_is_never_taken_over_by_a_save_to_another) {
  TempFolder temp;
  const stdfs::path first = temp / "first" / "local-device-map.json";
  const stdfs::path second = temp / "second" / "local-device-map.json";
  stdfs::create_directories(second.parent_path());
  // A file in the way of the first file's folder: only its save fails.
  write_file(temp / "first", "");
  LocalDeviceMap map;
  ASSERT_TRUE(map.replace_device_serial("a", "S"));
  // Optional, because the pending writes are created inside the block below but awaited after it,
  // once the pool is free again.
  std::optional<fs::PendingWrite> first_saved;
  std::optional<fs::PendingWrite> second_saved;
  {
    // The map writes on the process-wide blocking pool: taken, so that neither write starts.
    async::testing::BlockingPoolHold hold(async::default_runtime());
    first_saved = *map.submit_save(first);
    second_saved = *map.submit_save(second);
  }
  static async::Runtime runtime(async::RuntimeOptions{.threads = 2});
  // The first save must fail, since a plain file stands where its folder should be. If the second
  // save had taken its place, this would report success instead.
  EXPECT_FALSE(async::testing::block_on(runtime, first_saved->written()))
      << "the first file's save answered another file's write";
  EXPECT_TRUE(async::testing::block_on(runtime, second_saved->written()));
  EXPECT_EQ(read_file(second), "{\"a\":\"S\"}");
}

// Claiming "B" with "S" removes "A", which held that serial, and leaves "C" alone. Claiming "B"
// again with "S2" only changes its serial. A replacement does not evict, so afterwards "B" and "C"
// both hold "S2".
TEST(LocalDeviceMapEntries, a_claim_evicts_other_ids_of_the_serial_and_a_switch_does_not) {
  LocalDeviceMap map;
  ASSERT_TRUE(map.record_claimed_device("A", "S"));
  ASSERT_TRUE(map.record_claimed_device("C", "T"));
  ASSERT_TRUE(map.record_claimed_device("B", "S"));
  EXPECT_EQ(*map.snapshot(), (Entries{{"B", "S"}, {"C", "T"}}));
  ASSERT_TRUE(map.record_claimed_device("B", "S2"));
  EXPECT_EQ(*map.snapshot(), (Entries{{"B", "S2"}, {"C", "T"}}));

  ASSERT_TRUE(map.replace_device_serial("C", "S2"));
  EXPECT_EQ(*map.snapshot(), (Entries{{"B", "S2"}, {"C", "S2"}}));
  // Two ids share this serial now, so the case asks only that one is found, not which.
  EXPECT_TRUE(map.device_id_for_serial("S2").has_value());
  EXPECT_FALSE(map.device_id_for_serial("s2").has_value());
}

TEST(LocalDeviceMapEntries, look_ups_are_exact_and_a_broken_lock_is_reported) {
  LocalDeviceMap map;
  ASSERT_TRUE(map.record_claimed_device("dev", "SERIAL"));
  // Two layers: the outer result fails when the lock is broken, the inner value is missing when
  // the id is unknown.
  EXPECT_EQ(**map.serial_for("dev"), "SERIAL");
  EXPECT_FALSE(map.serial_for("dev ")->has_value());
  EXPECT_FALSE(map.serial_for("DEV")->has_value());
  EXPECT_EQ(*map.device_id_for_serial("SERIAL"), "dev");

  break_lock(map);
  const std::string broken(kLocalDeviceMapUnavailable);
  EXPECT_EQ(map.serial_for("dev").error().message, broken);
  EXPECT_EQ(map.record_claimed_device("x", "y").error().message, broken);
  EXPECT_EQ(map.replace_device_serial("x", "y").error().message, broken);
  EXPECT_EQ(map.snapshot().error().message, broken);
  // This look-up is checked only for having no value, which is also how an unknown serial looks.
  EXPECT_FALSE(map.device_id_for_serial("SERIAL").has_value());
  TempFolder temp;
  // The lock error comes before anything is written, so no file may appear.
  EXPECT_EQ(save(map, temp / "m.json").error().message, broken);
  EXPECT_FALSE(stdfs::exists(temp / "m.json"));
  // The content is valid, so the load can fail only because of the lock.
  write_file(temp / "m.json", "{}");
  EXPECT_EQ(map.load(temp / "m.json").error().message, broken);
}

TEST(LocalDeviceMapEntries, the_stored_map_needs_the_runtime_root) {
  // With no root set there is no path for the file, so the path, the load and the save all answer
  // the same error.
  const shell::RuntimeRootSlot unset;
  const LocalDevices devices{kavro::testing::test_private_adb(), unset};
  EXPECT_EQ(local_device_map_path(unset).error().message, shell::kRuntimeNotInitialized);
  EXPECT_EQ(devices.load_map().error().message, shell::kRuntimeNotInitialized);
  EXPECT_EQ(async::testing::block_on(async::default_runtime(), devices.save_map()).error().message,
            shell::kRuntimeNotInitialized);
}

} // namespace
} // namespace kavro::device
