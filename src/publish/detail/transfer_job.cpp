#include "publish/detail/transfer_job.hpp"

#include "adb/input_fallback.hpp"
#include "assets/db/asset_store.hpp"
#include "core/async/select.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/crypto.hpp"
#include "core/exception_text.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/open_file.hpp"
#include "core/process/spawn.hpp"
#include "core/text/utf8.hpp"
#include "device/album_push.hpp"
#include "publish/detail/preflight.hpp"
#include "publish/detail/publish_records.hpp"
#include "publish/detail/transfer_updates.hpp"
#include "shell/commands/blocking_work.hpp"
#include "shell/media_runtime/media_tool.hpp"

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <exception>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace kavro::publish {
namespace {

namespace asio = boost::asio;
namespace sqlite = assets::sqlite;

constexpr std::size_t kDigestBlock = 65536;
constexpr std::size_t kPipeBuffer = 4096;

// What the job and its push share: whether a partial file may be on the phone, and whether the
// push has passed the point after which a cancel no longer counts.
struct PushState {
  std::atomic<bool> partial_file{false};
  std::atomic<bool> committed{false};
};

// The error of a push that ended by an exception: what the exception says, else our text.
std::string broken_transfer_text(const std::exception_ptr& thrown) {
  auto cause = exception_text(thrown);
  return cause && !text::is_blank(*cause) ? std::move(*cause) : std::string(kTransferBroke);
}

void emit_document(shell::AppHandle& app, const json::Value& document) {
  app.emit(kTransferEvent, write_document(document));
}

asio::awaitable<Result<json::Value>> store_status(PublishCenter& center, const TransferJob& job,
                                                  std::string_view status,
                                                  std::optional<std::string> error,
                                                  std::optional<std::string> remote_path) {
  co_return co_await in_database(center, [&](sqlite::Database& db) {
    return update_transfer_task_status(db, job.transfer_id, status, error, remote_path,
                                       center.clock());
  });
}

std::string final_path(const TransferJob& job) {
  return std::string(kAlbumFolder) + "/" + job.transfer_id + "." + remote_extension(job.local_path);
}

std::string partial_path(const TransferJob& job) {
  return final_path(job) + ".part";
}

bool same_file_state(const struct stat& before, const struct stat& after) {
  return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
         before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
         before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

// One of adb's two output streams as the push reads it.
struct OutputStream {
  asio::posix::stream_descriptor pipe;
  std::string_view broken;
  bool ended = false;
  std::array<char, kPipeBuffer> buffer{};
};

asio::awaitable<void> readable(asio::posix::stream_descriptor& pipe) {
  co_await pipe.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

// Reads both streams to their ends, storing each new percentage, then waits for the exit.
asio::awaitable<Status> follow_push(PublishCenter& center, shell::AppHandle& app,
                                    const TransferJob& job, const process::Child& child,
                                    OutputStream& out, OutputStream& err, std::uint64_t total,
                                    MonotonicTime started) {
  std::uint32_t last_stored = 0;
  while (!out.ended || !err.ended) {
    OutputStream* ready = out.ended ? &err : &out;
    if (!out.ended && !err.ended) {
      auto first = co_await async::select(readable(out.pipe), readable(err.pipe));
      ready = first.index() == 0 ? &out : &err;
    } else {
      co_await readable(ready->pipe);
    }
    boost::system::error_code error;
    const std::size_t size = ready->pipe.read_some(asio::buffer(ready->buffer), error);
    if (error == asio::error::would_block || error == asio::error::try_again)
      continue;
    if (error == asio::error::eof) {
      ready->ended = true;
      continue;
    }
    if (error)
      co_return fail(ready->broken);
    const std::string chunk = text::decode_utf8_lossy(std::string_view(ready->buffer.data(), size));
    const auto percent = parse_push_progress(chunk);
    if (!percent || *percent == last_stored)
      continue;
    last_stored = *percent;
    auto stored = co_await in_database(center, [&](sqlite::Database& db) {
      return store_transfer_progress(db, job.transfer_id, total, *percent, started, center.clock());
    });
    if (!stored)
      co_return std::unexpected(stored.error());
    emit_document(app, *stored);
  }
  auto exit = co_await child.async_wait();
  if (!exit)
    co_return fail(kPushProcessFailed);
  if (!exit->success())
    co_return fail(kPushFailed);
  co_return Status{};
}

// Runs adb's push of the verified descriptor to the partial path and follows it to its end.
asio::awaitable<Status> push_file(PublishCenter& center, shell::AppHandle& app,
                                  const TransferJob& job, const VerifiedFile& file) {
  const TransferAdb& adb = center.settings().adb;
  auto adb_path = adb.adb_path();
  if (!adb_path)
    co_return std::unexpected(adb_path.error());
  auto command = co_await adb.push_command(*adb_path, job.serial);
  if (!command)
    co_return fail(kPushEndpointUnavailable);
  // adb reads the very file that was verified: the descriptor is handed to it, and its path in
  // /proc names that descriptor inside the child.
  const int descriptor = file.descriptor.get();
  const std::vector<std::string> push = device::descriptor_push_args(descriptor, partial_path(job));
  command->args.insert(command->args.end(), {"-s", job.serial});
  command->args.insert(command->args.end(), push.begin(), push.end());
  command->inherited_descriptor = descriptor;
  command->stdin_mode = process::InputMode::null;
  command->stdout_mode = process::OutputMode::pipe;
  command->stderr_mode = process::ErrorOutputMode::pipe;
  command->kill_on_drop = true;
  auto child = co_await process::async_spawn(std::move(*command));
  if (!child)
    co_return fail(kPushNotStarted);
  auto guard = shell::contain_worker_process(*child);
  if (!guard)
    co_return std::unexpected(guard.error());
  fs::UniqueFd out_fd = child->take_stdout();
  fs::UniqueFd err_fd = child->take_stderr();
  if (!out_fd)
    co_return fail(kNoProgressPipe);
  if (!err_fd)
    co_return fail(kNoStatusPipe);
  struct stat now {};
  if (::fstat(descriptor, &now) != 0)
    co_return fail(kAssetUnreadable);

  auto executor = co_await asio::this_coro::executor;
  OutputStream out{asio::posix::stream_descriptor(executor, out_fd.release()), kProgressBroken};
  OutputStream err{asio::posix::stream_descriptor(executor, err_fd.release()), kStatusBroken};
  out.pipe.non_blocking(true);
  err.pipe.non_blocking(true);
  const auto total = static_cast<std::uint64_t>(now.st_size);
  auto followed = co_await async::timeout(
      center.settings().push_time_limit,
      follow_push(center, app, job, *child, out, err, total, center.clock().now_monotonic()));
  guard->close();
  if (!followed)
    co_return fail(kPushTimedOut);
  if (!*followed)
    co_return std::unexpected(followed->error());
  // Linux has no share mode that keeps writers out while the file is open, so a change during
  // the push is found afterwards: such a copy never gets its final name.
  struct stat after {};
  if (::fstat(descriptor, &after) != 0 || !same_file_state(file.verified, after))
    co_return fail(kAssetContentChanged);
  co_return Status{};
}

asio::awaitable<Result<std::string>> push_asset_to_device(PublishCenter& center,
                                                          shell::AppHandle& app,
                                                          const TransferJob& job,
                                                          PushState& state) {
  auto permit = co_await center.permits().acquire();
  if (!permit)
    co_return fail(kQueueClosed);
  if (job.stop.stop_requested())
    co_return fail(kCancelledText);

  const DeviceLookup& lookup = center.settings().device_lookup;
  auto serial = lookup ? lookup(job.device_id) : Result<std::optional<std::string>>();
  if (!serial)
    co_return fail(kDeviceMapBusy);
  if (!*serial || **serial != job.serial)
    co_return fail(kDeviceChanged);

  auto hash = co_await async::run_blocking(
      [&center, &job] { return assets::load_asset_hash(job.asset_id, center.database()); });
  if (!hash)
    co_return std::unexpected(hash.error());
  const std::string local_text = job.local_path.string();
  auto verified = co_await shell::on_blocking_pool(kContentCheckFailed, [&] {
    return verify_asset_content(local_text, *hash, job.stop, center.path_policy());
  });
  if (!verified)
    co_return std::unexpected(verified.error());

  auto transferring = co_await store_status(center, job, kTransferTransferring, {}, {});
  if (!transferring)
    co_return std::unexpected(transferring.error());
  emit_document(app, *transferring);

  const TransferAdb& adb = center.settings().adb;
  auto adb_path = adb.adb_path();
  if (!adb_path)
    co_return std::unexpected(adb_path.error());
  auto client =
      adb::AdbClient::create(*adb.private_adb, *adb_path, center.settings().push_time_limit);
  if (!client)
    co_return fail(kAdbUnavailable);
  const device::AlbumPush phone(*client, job.serial, adb.run);
  if (!co_await phone.make_folder(kAlbumFolder))
    co_return fail(kPhoneFolderNotWritable);
  state.partial_file = true;

  if (auto pushed = co_await push_file(center, app, job, *verified); !pushed)
    co_return std::unexpected(pushed.error());

  // From here on a cancel no longer counts: the copy is whole and only needs its name. The stop
  // is looked at once more on the job's strand, where the cancel watch runs too, so the watch
  // either has already won or never will.
  if (job.stop.stop_requested())
    co_return fail(kCancelledText);
  state.committed = true;
  const std::string final_name = final_path(job);
  if (!co_await phone.give_final_name(partial_path(job), final_name))
    co_return fail(kFinalNameFailed);
  (void)co_await phone.broadcast_scan(device::media_scan_address(final_name));
  co_return final_name;
}

// Ends once a stop is asked for before the push committed; after that, never.
asio::awaitable<void> cancel_watch(async::StopToken stop, const PushState& state) {
  co_await stop.stopped();
  if (state.committed)
    co_await async::StopToken().stopped();
}

asio::awaitable<void> remove_partial_file(PublishCenter& center, const TransferJob& job) {
  const TransferAdb& adb = center.settings().adb;
  auto adb_path = adb.adb_path();
  if (!adb_path)
    co_return;
  auto client =
      adb::AdbClient::create(*adb.private_adb, *adb_path, center.settings().cleanup_time_limit);
  if (!client)
    co_return;
  (void)co_await adb.run(*client, job.serial,
                         {"shell", "rm", "-f", "--", adb::shell_single_quote(partial_path(job))});
}

} // namespace

std::optional<std::uint32_t> parse_push_progress(std::string_view text) {
  const auto percent = text.rfind('%');
  if (percent == std::string_view::npos)
    return std::nullopt;
  std::string_view before = text.substr(0, percent);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!before.empty() && !is_digit(before.back()))
    before.remove_suffix(1);
  std::size_t start = before.size();
  while (start > 0 && is_digit(before[start - 1]))
    --start;
  const std::string_view digits = before.substr(start);
  if (digits.empty())
    return std::nullopt;
  std::uint32_t value = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (parsed.ec != std::errc{} || value > 100)
    return std::nullopt;
  return value;
}

std::string remote_extension(const std::filesystem::path& local_path) {
  const std::string name = local_path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || !text::is_valid_utf8(name))
    return "bin";
  return name.substr(dot + 1);
}

Result<VerifiedFile> verify_asset_content(std::string_view local_path,
                                          std::string_view expected_hash,
                                          const async::StopToken& stop,
                                          const shell::PathPolicySettings& policy) {
  auto checked = shell::validate_asset_file_path(local_path, policy);
  if (!checked)
    return std::unexpected(checked.error());
  VerifiedFile file;
  file.descriptor = fs::open_file(*checked, O_RDONLY | O_NOFOLLOW);
  if (!file.descriptor || ::fstat(file.descriptor.get(), &file.verified) != 0)
    return fail(kAssetBusyOrUnreadable);
  if (stop.stop_requested())
    return fail(kCancelledText);
  crypto::Sha256 digest;
  auto read = fs::read_in_pieces(file.descriptor.get(), kDigestBlock, [&](std::string_view piece) {
    digest.update(piece);
    return !stop.stop_requested();
  });
  if (!read)
    return fail(kAssetReadFailed);
  if (*read == fs::PiecesEnd::stopped)
    return fail(kCancelledText);
  if (digest.finish_hex() != expected_hash)
    return fail(kAssetContentChanged);
  return file;
}

asio::awaitable<void> run_transfer_job(PublishCenter& center, shell::AppHandle& app,
                                       TransferJob job) {
  PushState state;
  std::string status(kTransferSuccess);
  std::optional<std::string> error;
  std::optional<std::string> remote_path;
  try {
    auto raced = co_await async::select(cancel_watch(job.stop, state),
                                        push_asset_to_device(center, app, job, state));
    if (raced.index() == 0) {
      error = std::string(kCancelledText);
    } else if (auto& pushed = std::get<1>(raced); pushed) {
      remote_path = std::move(*pushed);
    } else {
      error = std::move(pushed.error().message);
    }
    if (error)
      status = *error == kCancelledText ? kTransferCancelled : kTransferFailed;
  } catch (...) {
    // A push that broke off still ends: stored as failed with what broke it, never left
    // "TRANSFERRING" with its publish task until the next start.
    status = kTransferFailed;
    error = broken_transfer_text(std::current_exception());
  }
  // The program is ending: no clean-up on the phone (it would start an adb child while the
  // process tree goes) and no outcome; the row left TRANSFERRING is the next start's to mark
  // interrupted.
  if (async::aborted(co_await asio::this_coro::cancellation_state)) {
    center.jobs().remove(job.transfer_id);
    co_return;
  }
  try {
    if (error && state.partial_file)
      co_await remove_partial_file(center, job);
  } catch (...) {
    // The clean-up never fails a transfer.
  }
  try {
    if (auto stored = co_await store_status(center, job, status, error, remote_path))
      emit_document(app, *stored);
  } catch (...) {
    // As a failed write: the transfer keeps its last stored state.
  }
  center.jobs().remove(job.transfer_id);
}

} // namespace kavro::publish
