/*
 * Keeps the id-to-serial map in memory and moves it to and from its JSON file. Loading reads and
 * parses first and takes the lock only to swap the result in. Saving goes the other way: a copy is
 * submitted to the file's writer under the lock, and the wait for the disk comes after the lock is
 * released. Look-ups return copies, so their results stay valid once the lock is gone.
 */
#include "device/local_device_map.hpp"

#include "core/fs/atomic_save.hpp"
#include "core/fs/file_reading.hpp"
#include "core/json/codec.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/writer.hpp"
#include "core/text/utf8.hpp"
#include "shell/runtime_root.hpp"

#include <system_error>
#include <utility>

namespace kavro::device {
namespace {

namespace stdfs = std::filesystem;
using Codec = json::Codec<LocalDeviceMap::Entries>;

Result<std::string> read_utf8_file(const stdfs::path& file) {
  auto text = fs::read_whole_file(file, {.follow_links = true});
  if (text && !text::is_valid_utf8(*text))
    return fail(kLocalDeviceMapNotUtf8);
  return text;
}

// Entries are returned only when both the read and the reader's end check succeed, so a partly
// filled map never leaves this function.
Result<LocalDeviceMap::Entries> parse_entries(std::string_view text) {
  json::TextReader reader(text);
  LocalDeviceMap::Entries entries;
  if (auto read = Codec::read(reader, entries); !read)
    return fail(read.error().to_error());
  if (auto end = reader.finish(); !end)
    return fail(end.error().to_error());
  return entries;
}

// The fixed temporary name is shared by every save of the file: the one writer keeps them apart.
Status write_entries(const stdfs::path& file, const LocalDeviceMap::Entries& entries) {
  std::error_code error;
  // A folder that already exists is no error here, so this also serves the first save into a root
  // not yet created.
  stdfs::create_directories(file.parent_path(), error);
  if (error)
    return fail(error.message());
  std::string bytes;
  // Only a starting capacity; a longer map makes the string grow.
  bytes.reserve(128);
  json::Writer writer(bytes);
  Codec::write(writer, entries);
  return fs::save_file_atomically(
      file, bytes,
      fs::AtomicSaveOptions{.temporary_name = std::string(kLocalDeviceMapTemporaryName)});
}

} // namespace

Status LocalDeviceMap::load(const stdfs::path& file) {
  std::error_code error;
  // With the error code given, a failed file query does not throw; it yields false and counts as
  // an absent file.
  if (!stdfs::is_regular_file(file, error))
    return {};
  auto text = read_utf8_file(file);
  if (!text)
    return fail(std::move(text.error()));
  auto parsed = parse_entries(*text);
  if (!parsed)
    return fail(std::move(parsed.error()));
  // Everything that can fail on the file's content is done by now, so a bad file leaves the old
  // entries in place.
  auto guard = entries_.lock();
  if (!guard)
    return fail(kLocalDeviceMapUnavailable);
  **guard = std::move(*parsed);
  return {};
}

LocalDeviceMap::LocalDeviceMap() = default;

boost::asio::awaitable<Status> LocalDeviceMap::save(stdfs::path file) {
  auto write = submit_save(file);
  if (!write)
    co_return fail(std::move(write.error()));
  // The lock ended with submit_save, so other callers can use the map while this write is awaited.
  co_return co_await write->written();
}

Result<fs::PendingWrite> LocalDeviceMap::submit_save(const stdfs::path& file) {
  // This one lock covers both the entries and the table of writers. Holding it through the submit
  // keeps snapshots in the order of the map's changes: a newer state cannot be submitted ahead of
  // an older one.
  auto guard = entries_.lock();
  if (!guard)
    return fail(kLocalDeviceMapUnavailable);
  auto writer = writers_.find(file);
  if (writer == writers_.end()) {
    // The path is captured by value because the writer stays in the table after this call's
    // argument is gone.
    Writer::Write to_file = [file](const Entries& entries) { return write_entries(file, entries); };
    writer = writers_.emplace(file, Writer(std::move(to_file))).first;
  }
  return writer->second.submit(**guard);
}

Result<std::optional<std::string>> LocalDeviceMap::serial_for(std::string_view device_id) {
  auto guard = entries_.lock();
  if (!guard)
    return fail(kLocalDeviceMapUnavailable);
  const auto found = (*guard)->find(std::string(device_id));
  if (found == (*guard)->end())
    return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

std::optional<std::string> LocalDeviceMap::device_id_for_serial(std::string_view serial) {
  auto guard = entries_.lock();
  if (!guard)
    return std::nullopt;
  // A scan in id order: with a and c both mapped to S1, the answer for S1 is a.
  for (const auto& [device_id, mapped] : **guard) {
    if (mapped == serial)
      return device_id;
  }
  return std::nullopt;
}

Status LocalDeviceMap::record_claimed_device(std::string_view device_id, std::string_view serial) {
  auto guard = entries_.lock();
  if (!guard)
    return fail(kLocalDeviceMapUnavailable);
  // One serial ends up under one id: from a=S1, b=S2, claiming c with S1 leaves b=S2, c=S1. The
  // claimed id's own entry is spared here and overwritten below.
  std::erase_if(**guard, [&](const auto& entry) {
    return entry.second == serial && entry.first != device_id;
  });
  (**guard)[std::string(device_id)] = std::string(serial);
  return {};
}

// Unlike a claim, this can leave a serial under two ids: from a=S1, b=S2, setting b to S1 keeps
// a=S1 as well.
Status LocalDeviceMap::replace_device_serial(std::string_view device_id, std::string_view serial) {
  auto guard = entries_.lock();
  if (!guard)
    return fail(kLocalDeviceMapUnavailable);
  (**guard)[std::string(device_id)] = std::string(serial);
  return {};
}

Result<LocalDeviceMap::Entries> LocalDeviceMap::snapshot() {
  auto guard = entries_.lock();
  if (!guard)
    return fail(kLocalDeviceMapUnavailable);
  return **guard;
}

// The map stays locked as long as the returned guard lives. The look-ups above take the same lock,
// so a holder works on the entries directly instead of calling them.
Result<LocalDeviceMap::Guard> LocalDeviceMap::lock() {
  auto guard = entries_.lock();
  if (!guard)
    return fail(kLocalDeviceMapUnavailable);
  return std::move(*guard);
}

Result<stdfs::path> local_device_map_path(const shell::RuntimeRootSlot& root) {
  auto folder = root.root();
  if (!folder)
    return fail(std::move(folder.error()));
  return *folder / kLocalDeviceMapFileName;
}

} // namespace kavro::device
