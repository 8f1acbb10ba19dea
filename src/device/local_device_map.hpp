#pragma once

// The local device map: the phones the cloud service confirmed as local devices of this PC, by
// device id, each with the adb serial that reaches it. It lives in memory behind one lock, in the
// program's `LocalDevices`, and is stored as one compact JSON object of strings in
// `local-device-map.json` under the runtime root. Start-up loads it; the cloud claim records
// claimed phones in it, the Wi-Fi switch re-maps one; the claim command and the Wi-Fi switch save
// it. The lock is held only for map work and the copy a save takes, never across file or adb
// work: the file is written by the map's one writer on the blocking pool.

#include "core/fs/snapshot_writer.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"
#include "shell/runtime_root.hpp"

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::device {

inline constexpr std::string_view kLocalDeviceMapFileName = "local-device-map.json";
inline constexpr std::string_view kLocalDeviceMapTemporaryName = "local-device-map.json.tmp";
inline constexpr std::string_view kLocalDeviceMapUnavailable = "本机设备映射不可用";
inline constexpr std::string_view kLocalDeviceMapNotUtf8 = "stream did not contain valid UTF-8";

class LocalDeviceMap {
public:
  // Device id to adb serial.
  using Entries = std::map<std::string, std::string>;
  using Guard = Poisonable<Entries>::Guard;

  // Replaces the whole map with the file's content; an absent file (or a folder of that name)
  // leaves the map as it is. The error is the read error's or the JSON reader's text.
  [[nodiscard]] Status load(const std::filesystem::path& file);
  LocalDeviceMap();

  // Copies the map under its lock and has the copy written compactly through `<file>.tmp` (the
  // name the format gives) and a durable rename; ends once it is written. Saves of one file take
  // turns, a later copy replacing one still waiting, so the file is always one whole snapshot and
  // never an older one; each file has a writer of its own, so a save to one file never stands in
  // for a save to another. A failed write or rename leaves the stored file as it was.
  [[nodiscard]] boost::asio::awaitable<Status> save(std::filesystem::path file);
  // save() without the wait: the copy is handed to the file's writer at once, and the pending
  // write answers how it went; "本机设备映射不可用" once the lock is broken.
  [[nodiscard]] Result<fs::PendingWrite> submit_save(const std::filesystem::path& file);

  // The serial mapped to `device_id`, compared byte for byte; none when it is not mapped.
  // "本机设备映射不可用" once the lock is broken. Callers add their own message for none.
  [[nodiscard]] Result<std::optional<std::string>> serial_for(std::string_view device_id);
  // The id of an entry holding `serial`; none when no entry does or the lock is broken.
  [[nodiscard]] std::optional<std::string> device_id_for_serial(std::string_view serial);
  // The cloud's confirmation: every other id holding the serial is evicted, then the id is set.
  [[nodiscard]] Status record_claimed_device(std::string_view device_id, std::string_view serial);
  // The Wi-Fi switch: the id is set to the serial; no other entry is touched.
  [[nodiscard]] Status replace_device_serial(std::string_view device_id, std::string_view serial);
  // A copy of every entry.
  [[nodiscard]] Result<Entries> snapshot();

  // The lock itself, for readers that need more than one look-up; its failure is the broken
  // lock ("本机设备映射不可用" to the user).
  [[nodiscard]] Result<Guard> lock();

private:
  using Writer = fs::SnapshotWriter<Entries>;

  Poisonable<Entries> entries_;
  // One writer per file, created by its first save under the map's lock.
  std::map<std::filesystem::path, Writer> writers_;
};

// `local-device-map.json` under the root `root` holds, or the root's error.
Result<std::filesystem::path> local_device_map_path(const shell::RuntimeRootSlot& root);

} // namespace kavro::device
