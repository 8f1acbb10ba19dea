#pragma once

// Uploads from a shard viewer: each transfer written into a file of the handler's own private
// folder, checked against its announced size, then installed (an APK) or pushed into the phone's
// "/sdcard/Download/Quon" and announced to its media scanner. Each operation gives the status
// the viewer is owed, if any; the caller sends it.

#include "adb/adb_error.hpp"
#include "adb/runner.hpp"
#include "core/async/time.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "host/capture/host_context.hpp"
#include "host/channels/detail/file_channel.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace kavro::host {

inline constexpr std::string_view kPhoneUploadFolder = "/sdcard/Download/Quon";
inline constexpr std::chrono::seconds kUploadAdbTimeout{600};
// Bounds of one handler: open transfers at once, and how long one may sit without a frame.
inline constexpr std::size_t kMaxOpenTransfers = 8;
// Ended uploads waiting for their turn to go to the phone. Their files are on disk already (each
// begin must fit the free space left once the open transfers have what they still owe), and each
// holds no descriptor and a small record: the count only keeps a viewer from filling memory
// with records of tiny files.
inline constexpr std::size_t kMaxWaitingDeliveries = 1024;
inline constexpr std::chrono::seconds kTransferIdleLimit{120};

// Device id to adb serial of the devices a viewer may upload to.
using UploadSerials = std::unordered_map<std::string, std::string>;

using AdbRun = std::function<boost::asio::awaitable<adb::AdbResult<std::string>>(
    adb::AdbClient client, std::optional<std::string> serial, std::vector<std::string> args)>;

struct FileDeliveryOptions {
  std::filesystem::path adb_path;
  std::chrono::nanoseconds adb_timeout = kUploadAdbTimeout;
  std::size_t max_open_transfers = kMaxOpenTransfers;
  std::size_t max_waiting_deliveries = kMaxWaitingDeliveries;
  std::chrono::nanoseconds idle_limit = kTransferIdleLimit;
  // Bytes free for the temporary files; none when unknown (then nothing is refused for it).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)> free_space;
  // Writes a chunk into its temporary file, on the table's writer thread (fs::write_all when
  // empty).
  std::function<Status(int fd, std::string_view bytes)> write_chunk;
  AdbRun run_adb;
};

// The transfer table of one file-channel handler with its private folder (mode 0700) in
// "cache/temp" under the context's runtime root, which goes with the table. Each temporary file is
// created new (never an existing file or a link). Chunks are written by a writer thread of the
// table's own: the handler waits on its own disk writes alone, never behind other work of the
// process's blocking pool.
class FileTransfers {
  struct Transfer;

public:
  // An upload whose content is complete and checked, on its way to the phone. Its temporary file
  // goes with it; until then it counts among the handler's waiting deliveries (no longer among
  // its open transfers). It may outlive the table.
  class ReadyUpload {
  public:
    ReadyUpload(ReadyUpload&&) noexcept;
    ReadyUpload& operator=(ReadyUpload&&) noexcept;
    ~ReadyUpload();
    [[nodiscard]] const Uuid& id() const;

  private:
    friend class FileTransfers;
    friend boost::asio::awaitable<ShardFileStatus>
    deliver_upload(HostContext, const FileDeliveryOptions&, ReadyUpload&);
    ReadyUpload(std::unique_ptr<Transfer> transfer,
                std::shared_ptr<std::atomic<std::size_t>> ready);
    void discard();

    std::unique_ptr<Transfer> transfer_;
    std::shared_ptr<std::atomic<std::size_t>> ready_;
  };
  // What a FileEnd leads to: the status owed at once (if any), or an upload to deliver.
  using Ending = std::variant<std::optional<ShardFileStatus>, ReadyUpload>;

  // The context's steady time stamps the transfers' activity.
  FileTransfers(HostContext context, UploadSerials upload_serials, FileDeliveryOptions options);
  FileTransfers(const FileTransfers&) = delete;
  FileTransfers& operator=(const FileTransfers&) = delete;
  // close_all().
  ~FileTransfers();

  boost::asio::awaitable<std::optional<ShardFileStatus>> begin(ShardFileBegin record);
  boost::asio::awaitable<std::optional<ShardFileStatus>> chunk(Uuid id,
                                                               std::vector<std::uint8_t> data);
  Ending finish(Uuid id);
  // finish(), then the delivery of what it made ready.
  boost::asio::awaitable<std::optional<ShardFileStatus>> end(Uuid id);
  ShardFileStatus cancel(Uuid id);
  // Every open transfer closed and its file deleted, the private folder removed; no status.
  void close_all();

  // Closes and deletes the transfers idle since before `now` (on the context's time)
  // minus the limit; a chunk's write is activity until it ends. No status. Gives when the next one
  // would expire, none without open transfers.
  std::optional<async::Clock::time_point> expire_idle(async::Clock::time_point now);

  // Those begun and not yet ended, cancelled or aborted.
  [[nodiscard]] std::size_t open_count() const { return transfers_.size(); }
  // Those ended and not yet delivered (or abandoned).
  [[nodiscard]] std::size_t waiting_delivery_count() const { return ready_->load(); }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  // The options the table was made with, the defaults filled in.
  [[nodiscard]] const FileDeliveryOptions& options() const { return options_; }
  [[nodiscard]] const HostContext& context() const { return context_; }

private:
  Result<std::filesystem::path> private_folder();
  // What the open transfers still have to write.
  [[nodiscard]] std::uint64_t bytes_owed() const;

  HostContext context_;
  UploadSerials upload_serials_;
  FileDeliveryOptions options_;
  std::filesystem::path folder_;
  std::map<Uuid, std::unique_ptr<Transfer>> transfers_;
  std::shared_ptr<std::atomic<std::size_t>> ready_ = std::make_shared<std::atomic<std::size_t>>(0);
  // Joined before the table's files go.
  boost::asio::thread_pool writer_{1};
};

// Installs the APK or pushes the file (and announces it to the media scanner), deletes the
// temporary file and gives the status owed. Uses nothing of the table the upload came from, so
// deliveries run beside the handler that keeps taking frames. The name on the phone comes from
// the context's wall clock and its recent deliveries.
boost::asio::awaitable<ShardFileStatus> deliver_upload(HostContext context,
                                                       const FileDeliveryOptions& options,
                                                       FileTransfers::ReadyUpload& upload);

} // namespace kavro::host
