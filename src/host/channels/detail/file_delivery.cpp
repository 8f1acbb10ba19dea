/*
 * Receives viewer uploads into private temporary files and then installs or pushes them to a phone
 * through adb. A transfer is opened by begin, filled by chunk, and taken out of the table by
 * finish, which hands a complete one on as a ReadyUpload for deliver_upload. Disk work in begin
 * and chunk runs on one writer executor, while the table itself is used from the coroutines.
 * Ownership decides cleanup: whoever holds the Transfer holds its temporary file, and destroying
 * it deletes that file. An empty optional status means that nothing is reported to the viewer.
 */
#include "host/channels/detail/file_delivery.hpp"

#include "adb/runner.hpp"
#include "core/async/runtime.hpp"
#include "core/crypto.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/unique_fd.hpp"
#include "core/fs/write_in_place.hpp"
#include "core/text/utf8.hpp"
#include "device/album_push.hpp"
#include "device/media_names.hpp"
#include "host/channels/transfer_checks.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro::host {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// These codes go unchanged into the reason of a failure status, so changing one changes what the
// viewer receives.
constexpr std::string_view kUploadNotAuthorized = "upload_not_authorized";
constexpr std::string_view kInvalidFileName = "invalid_file_name";
constexpr std::string_view kInvalidFile = "invalid_file";
constexpr std::string_view kTemporaryFileUnavailable = "temporary_file_unavailable";
constexpr std::string_view kTemporaryFileWriteFailed = "temporary_file_write_failed";
constexpr std::string_view kSizeMismatch = "size_mismatch";
constexpr std::string_view kAdbUnavailable = "adb_unavailable";
constexpr std::string_view kTemporaryPathInvalid = "temporary_path_invalid";
constexpr std::string_view kAdbInstallFailed = "adb_install_failed";
constexpr std::string_view kTargetDirectoryFailed = "target_directory_failed";
constexpr std::string_view kAdbPushFailed = "adb_push_failed";

ShardFileStatus failure(const Uuid& id, std::string_view reason) {
  return {id, TransferStatus::failure, std::string(reason)};
}

// The text after the last ".", which the name checks guarantee.
std::string_view text_after_last_dot(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// An empty result means the space could not be read, which begin treats as no objection rather
// than as a full disk.
std::optional<std::uint64_t> available_bytes(const stdfs::path& folder) {
  std::error_code error;
  const auto space = stdfs::space(folder, error);
  if (error)
    return std::nullopt;
  return space.available;
}

asio::awaitable<adb::AdbResult<std::string>> run_packaged_adb(adb::AdbClient client,
                                                              std::optional<std::string> serial,
                                                              std::vector<std::string> args) {
  return adb::run_adb_for_serial(std::move(client), std::move(serial), std::move(args));
}

std::string random_folder_name() {
  return "shard-" + Uuid::new_v4().to_simple_string();
}

} // namespace

// One upload and the temporary file it owns. The received count must never exceed size, because
// chunk and bytes_owed subtract the two as unsigned values. Copying is disabled since a second
// owner would delete the same file.
struct FileTransfers::Transfer {
  Uuid id;
  std::string adb_serial;
  std::string file_name;
  std::string kind;
  stdfs::path temp_path;
  fs::UniqueFd file;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  bool album_naming = false;
  async::Clock::time_point last_activity;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // However a transfer ends (an abandoned delivery too), its file goes with it.
  ~Transfer() { discard(); }
  // The descriptor is closed before the name is removed; an empty path means no file was ever
  // attached. Removal errors are dropped because this also runs in the destructor.
  void discard() {
    file.reset();
    if (temp_path.empty())
      return;
    std::error_code ignored;
    stdfs::remove(temp_path, ignored);
  }
};

FileTransfers::FileTransfers(HostContext context, UploadSerials upload_serials,
                             FileDeliveryOptions options)
    : context_(std::move(context)), upload_serials_(std::move(upload_serials)),
      options_(std::move(options)) {
  // Hooks left empty get the real implementations here, so the later calls can use them without
  // checking.
  if (!options_.free_space)
    options_.free_space = available_bytes;
  if (!options_.write_chunk)
    options_.write_chunk = fs::write_all;
  if (!options_.run_adb)
    options_.run_adb = run_packaged_adb;
}

FileTransfers::~FileTransfers() {
  // A write still under way finishes before its file goes.
  writer_.join();
  close_all();
}

// Creates the session's folder on first use and returns the same one until close_all clears it. A
// failure leaves the stored path empty, so the next begin tries again.
Result<stdfs::path> FileTransfers::private_folder() {
  if (!folder_.empty())
    return folder_;
  auto root = context_.runtime_root();
  if (!root)
    return fail(std::move(root.error()));
  const stdfs::path parent = *root / "cache" / "temp";
  std::error_code error;
  stdfs::create_directories(parent, error);
  if (error)
    return fail(error.message());
  // A folder no other session (and no other user) can reach: viewer-chosen names in one shared
  // folder would let two sessions truncate each other's uploads.
  const stdfs::path folder = parent / random_folder_name();
  // Unlike create_directories, mkdir fails when the name already exists, so a folder made by
  // someone else is never adopted.
  if (::mkdir(folder.c_str(), 0700) != 0)
    return fail(std::string("mkdir failed"));
  folder_ = folder;
  return folder_;
}

asio::awaitable<std::optional<ShardFileStatus>> FileTransfers::begin(ShardFileBegin record) {
  const auto id = record.transfer_id;
  const auto serial = upload_serials_.find(record.device_id);
  // A device without an upload serial is refused aloud only for media; for other kinds the begin
  // is dropped silently, and later chunks under that id find no transfer and are ignored too.
  if (serial == upload_serials_.end()) {
    if (record.kind == "media")
      co_return failure(id, kUploadNotAuthorized);
    co_return std::nullopt;
  }
  const bool album_naming = record.kind == "media" && record.media_name_safety;
  std::string file_name;
  if (album_naming) {
    auto named = device::check_media_file_name(record.file_name);
    if (!named)
      co_return failure(id, kInvalidFileName);
    file_name = std::move(*named);
  } else {
    auto kept = sanitize_transfer_file_name(record.file_name);
    if (!kept)
      co_return failure(id, kInvalidFileName);
    file_name = std::move(*kept);
  }
  // Checked on the cleaned name, the one the phone will see, not on the name the viewer sent.
  if (!is_transfer_allowed(record.kind, file_name, record.size))
    co_return failure(id, kInvalidFile);

  // A begin under the id of an open transfer replaces it: the earlier file goes first, so that
  // no replaced upload is left behind.
  if (auto replaced = transfers_.find(id); replaced != transfers_.end()) {
    transfers_.erase(replaced);
  }
  // The replaced transfer is already out of the table here, so it does not count against the
  // limit, but it is also gone if the new one is refused.
  if (open_count() >= options_.max_open_transfers ||
      waiting_delivery_count() >= options_.max_waiting_deliveries)
    co_return failure(id, kTemporaryFileUnavailable);

  const std::string id_text = id.to_string();
  // With album naming only the extension reaches the temporary name, so clip.mp4 becomes the
  // prefix, the id and .mp4; otherwise the whole cleaned name follows the id.
  const std::string temp_name =
      album_naming ? "zelt-" + id_text + "." + std::string(text_after_last_dot(file_name))
                   : "zelt-" + id_text + "-" + file_name;
  // The private folder's creation, the free-space look and the file's creation wait on the disk,
  // so they run on the transfers' writer beside the chunk writes, never on a runtime thread.
  const std::uint64_t owed = bytes_owed();
  stdfs::path temp_path;
  fs::UniqueFd file = co_await async::run_blocking_on(writer_.get_executor(), [&] {
    const auto folder = private_folder();
    if (!folder)
      return fs::UniqueFd();
    // Space promised to open transfers is set aside first: with 100 bytes free, 30 owed and a size
    // of 80, only 70 remain and the begin is refused. Comparing free with owed beforehand keeps
    // the unsigned subtraction from wrapping.
    if (const auto free = options_.free_space(*folder);
        free && (*free < owed || *free - owed < record.size))
      return fs::UniqueFd();
    temp_path = *folder / stdfs::path(temp_name);
    // O_EXCL makes an existing name an error instead of truncating it, and O_NOFOLLOW refuses a
    // symbolic link in its place.
    return fs::open_file(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  });
  // Whatever holds the name already is not this transfer's to delete.
  if (!file)
    co_return failure(id, kTemporaryFileUnavailable);
  // The Transfer is built only once the file is open, because from the moment it holds the path
  // its destructor deletes what lies there.
  auto transfer = std::make_unique<Transfer>();
  transfer->temp_path = temp_path;
  transfer->file = std::move(file);
  transfer->id = id;
  transfer->adb_serial = serial->second;
  transfer->file_name = std::move(file_name);
  transfer->kind = std::move(record.kind);
  transfer->size = record.size;
  transfer->album_naming = album_naming;
  transfer->last_activity = context_.time().now();
  transfers_.emplace(id, std::move(transfer));
  co_return std::nullopt;
}

asio::awaitable<std::optional<ShardFileStatus>>
FileTransfers::chunk(Uuid id, std::vector<std::uint8_t> data) {
  auto found = transfers_.find(id);
  if (found == transfers_.end())
    co_return std::nullopt;
  Transfer& transfer = *found->second;
  transfer.last_activity = context_.time().now();
  // Compared against the remaining room rather than by adding, which could overflow: with size 10
  // and 8 received, a chunk of 3 does not fit in 2.
  bool fits = data.size() <= transfer.size - transfer.received;
  Status written;
  if (fits) {
    const int fd = transfer.file.get();
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    // The writer borrows the bytes and descriptor by reference; the data stays alive in this
    // coroutine's frame until the write returns.
    written = co_await async::run_blocking_on(writer_.get_executor(),
                                              [&] { return options_.write_chunk(fd, bytes); });
    // However long the disk took, that was the host's wait, not the viewer's idleness.
    transfer.last_activity = context_.time().now();
  }
  if (fits && written) {
    transfer.received += data.size();
    co_return std::nullopt;
  }
  // The kind is read before the erase, which destroys the transfer and deletes its partial file.
  // Only media is told of the failure; for other kinds the rest of the upload is ignored as an
  // unknown id.
  const bool media = transfer.kind == "media";
  transfers_.erase(found);
  if (media)
    co_return failure(id, kTemporaryFileWriteFailed);
  co_return std::nullopt;
}

// Counts a finished upload as waiting from here until its discard. The counter is shared, so an
// upload that outlives the table can still lower it.
FileTransfers::ReadyUpload::ReadyUpload(std::unique_ptr<Transfer> transfer,
                                        std::shared_ptr<std::atomic<std::size_t>> ready)
    : transfer_(std::move(transfer)), ready_(std::move(ready)) {
  ready_->fetch_add(1);
}

// The moved-from object is left with a null transfer, so its destructor skips the decrement and
// the upload is counted once.
FileTransfers::ReadyUpload::ReadyUpload(ReadyUpload&&) noexcept = default;

FileTransfers::ReadyUpload& FileTransfers::ReadyUpload::operator=(ReadyUpload&& other) noexcept {
  if (this != &other) {
    // The upload held so far must be discarded while the old counter is still in place, or its
    // count would never be given back.
    discard();
    transfer_ = std::move(other.transfer_);
    ready_ = std::move(other.ready_);
  }
  return *this;
}

FileTransfers::ReadyUpload::~ReadyUpload() {
  discard();
}

// Valid only while the upload is held; after a discard or a move there is no transfer to read.
const Uuid& FileTransfers::ReadyUpload::id() const {
  return transfer_->id;
}

// Can be called repeatedly, since the null check lets the count drop only once. The transfer goes
// first, so its file is removed before the count falls.
void FileTransfers::ReadyUpload::discard() {
  if (!transfer_)
    return;
  transfer_.reset();
  ready_->fetch_sub(1);
}

// Ends the receiving phase without touching the phone. An unknown id gives an empty status, a
// broken upload gives a failure and a complete one gives a ReadyUpload. The transfer leaves the
// table first, so every early return deletes its file and a later cancel or expiry cannot reach
// it.
FileTransfers::Ending FileTransfers::finish(Uuid id) {
  auto found = transfers_.find(id);
  if (found == transfers_.end())
    return std::optional<ShardFileStatus>();
  std::unique_ptr<Transfer> transfer = std::move(found->second);
  transfers_.erase(found);
  // Nothing is buffered in the process: closing reports what the system could not write.
  if (::close(transfer->file.release()) != 0)
    return std::optional<ShardFileStatus>(failure(id, kTemporaryFileWriteFailed));
  // Only a short upload can get here, as chunk refuses any excess: 8 bytes received of 10
  // announced is a mismatch.
  if (transfer->received != transfer->size)
    return std::optional<ShardFileStatus>(failure(id, kSizeMismatch));
  return ReadyUpload(std::move(transfer), ready_);
}

asio::awaitable<std::optional<ShardFileStatus>> FileTransfers::end(Uuid id) {
  auto ending = finish(id);
  if (auto* owed = std::get_if<std::optional<ShardFileStatus>>(&ending))
    co_return std::move(*owed);
  // The upload is passed by reference, so the variant holding it has to stay in this frame until
  // the delivery is done.
  co_return co_await deliver_upload(context_, options_, std::get<ReadyUpload>(ending));
}

// Answers cancelled even for an unknown id. An upload that finish has already taken out is not
// stopped by this.
ShardFileStatus FileTransfers::cancel(Uuid id) {
  transfers_.erase(id);
  return {id, TransferStatus::cancelled, std::nullopt};
}

void FileTransfers::close_all() {
  // Each transfer closes and removes its own file before the folder is swept. The sweep also takes
  // the files of finished uploads still lying there, and clearing the path lets a later begin
  // create a fresh folder.
  transfers_.clear();
  if (!folder_.empty()) {
    std::error_code ignored;
    stdfs::remove_all(folder_, ignored);
    folder_.clear();
  }
}

// Sums what open transfers may still write: one at 40 of 100 and one at 50 of 50 owe 60. Finished
// uploads are left out, as their bytes already occupy the disk.
std::uint64_t FileTransfers::bytes_owed() const {
  std::uint64_t owed = 0;
  for (const auto& [id, transfer] : transfers_)
    owed += transfer->size - transfer->received;
  return owed;
}

// Drops idle transfers without a status and returns the earliest remaining expiry, or nothing when
// none is open. With a limit of 60 s and activity at 10 s and 30 s, a call at 70 s removes the
// first, exactly at its limit, and returns 90 s.
std::optional<async::Clock::time_point> FileTransfers::expire_idle(async::Clock::time_point now) {
  std::optional<async::Clock::time_point> next;
  for (auto entry = transfers_.begin(); entry != transfers_.end();) {
    const auto expires = entry->second->last_activity + options_.idle_limit;
    if (expires <= now) {
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
      entry = transfers_.erase(entry);
      continue;
    }
    next = next ? std::min(*next, expires) : expires;
    ++entry;
  }
  return next;
}

namespace {

// Takes the table's own record of the transfer, whose type the table alone names.
template <class Transfer>
asio::awaitable<std::optional<std::string>> deliver_to_phone(const HostContext& context,
                                                             const FileDeliveryOptions& options,
                                                             const Transfer& transfer) {
  // An empty result means delivered; otherwise it is the reason code of the step that failed.
  auto client =
      adb::AdbClient::create(context.private_adb(), options.adb_path, options.adb_timeout);
  if (!client)
    co_return std::string(kAdbUnavailable);
  const std::string temp_path = transfer.temp_path.string();
  if (!text::is_valid_utf8(temp_path))
    co_return std::string(kTemporaryPathInvalid);
  // An apk is installed straight from the temporary file, with -r so that an already installed app
  // is replaced; it needs no phone folder and no media scan.
  if (transfer.kind == "apk") {
    auto installed =
        co_await options.run_adb(*client, transfer.adb_serial, {"install", "-r", temp_path});
    if (!installed)
      co_return std::string(kAdbInstallFailed);
    co_return std::nullopt;
  }
  // The callback keeps a reference to the options, so the caller must keep them alive until the
  // delivery has finished.
  const device::AlbumPush phone(
      *client, transfer.adb_serial,
      [&options](adb::AdbClient adb, std::string serial, std::vector<std::string> args) {
        return options.run_adb(std::move(adb), std::move(serial), std::move(args));
      });
  if (!co_await phone.make_folder(kPhoneUploadFolder))
    co_return std::string(kTargetDirectoryFailed);
  // A wall clock before 1970 counts as 0, and milliseconds are cut down to whole seconds, so 1999
  // becomes 1.
  const std::int64_t seconds =
      std::max<std::int64_t>(now_unix_millis(context.wall_clock()), 0) / 1000;
  const std::string phone_path = context.recent_deliveries().reserve(
      transfer.adb_serial, kPhoneUploadFolder, seconds, transfer.file_name, context.time().now());
  if (!co_await phone.push_path(temp_path, phone_path))
    co_return std::string(kAdbPushFailed);
  // One word of the phone's shell either way, whatever the name holds.
  std::string address = transfer.album_naming ? device::build_media_scan_uri(phone_path)
                                              : device::media_scan_address(phone_path);
  (void)co_await phone.broadcast_scan(std::move(address));
  // The scan's outcome is ignored: the file is already on the phone, so a failed broadcast still
  // counts as delivered.
  co_return std::nullopt;
}

} // namespace

// The upload must still hold its transfer on entry and is empty on return, whether or not the
// delivery worked.
asio::awaitable<ShardFileStatus> deliver_upload(HostContext context,
                                                const FileDeliveryOptions& options,
                                                FileTransfers::ReadyUpload& upload) {
  const auto& transfer = *upload.transfer_;
  // Copied because the discard below destroys the transfer that the reference points into, and the
  // status still needs the id.
  const Uuid id = transfer.id;
  auto reason = co_await deliver_to_phone(context, options, transfer);
  // Discarding before the status is built means the temporary file and the waiting place are given
  // up by the time the viewer can be told.
  upload.discard();
  if (reason)
    co_return failure(id, *reason);
  co_return ShardFileStatus{id, TransferStatus::success, std::nullopt};
}

} // namespace kavro::host
