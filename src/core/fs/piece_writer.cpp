#include "core/fs/piece_writer.hpp"

#include "core/async/detail/thread_hints.hpp"
#include "core/async/detail/wait_queue.hpp"
#include "core/errno_text.hpp"
#include "core/fs/unique_fd.hpp"
#include "core/fs/write_in_place.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kavro::fs {

namespace {

constexpr std::string_view kWriteThrew = "the file write ended abnormally";

} // namespace

struct PieceWriter::Shared {
  Shared(int fd, PieceWriterOptions options)
      : file(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), depth(std::max<std::size_t>(options.depth, 1)),
        writeback_step(options.writeback_step), write(std::move(options.write)) {
    if (!file)
      failure = fail(errno_text(errno));
  }

  // Pieces queued or being written.
  std::size_t unwritten() const { return queued.size() + (busy ? 1 : 0); }

  // Closed by the thread once it ends, or by finish() when no thread ever started.
  fs::UniqueFd file;
  const std::size_t depth;
  const std::uint64_t writeback_step;
  const PieceWrite write;

  std::mutex mutex;
  // The thread waits here for pieces and for the writer's end.
  std::condition_variable work;
  // The stream waits here for room and for the last write.
  async::detail::WaitQueue progress{mutex};
  std::deque<std::string> queued;
  // Storage of written pieces, handed back with the next hand-over.
  std::vector<std::string> spare;
  bool busy = false;
  bool started = false;
  // The writer is gone or finishing: nothing more is handed over, and the thread ends once
  // nothing is queued.
  bool closed = false;
  // The descriptor is closed and nothing more will be written.
  bool ended = false;
  std::optional<Status> failure;
};

namespace {

Status write_piece(const PieceWriter::Shared& shared, std::string_view piece) {
  try {
    return shared.write ? shared.write(shared.file.get(), piece)
                        : write_all(shared.file.get(), piece);
  } catch (...) {
    return fail(kWriteThrew);
  }
}

// The descriptor is closed before the end is told: whoever waits for it may remove, rename or
// reopen the file next.
void end_writer(PieceWriter::Shared& shared) {
  shared.file.reset();
  async::detail::Wakeups wakeups;
  std::lock_guard lock(shared.mutex);
  shared.ended = true;
  shared.progress.wake_all(0, wakeups);
}

void run_writer(const std::shared_ptr<PieceWriter::Shared>& shared) {
  async::detail::name_this_thread("kavro-writer");
  std::uint64_t since_writeback = 0;
  std::string piece;
  for (;;) {
    {
      std::unique_lock lock(shared->mutex);
      shared->work.wait(lock, [&] { return !shared->queued.empty() || shared->closed; });
      if (shared->queued.empty())
        break;
      piece = std::move(shared->queued.front());
      shared->queued.pop_front();
      shared->busy = true;
    }
    Status outcome = write_piece(*shared, piece);
    if (outcome) {
      since_writeback += piece.size();
      if (shared->writeback_step != 0 && since_writeback >= shared->writeback_step) {
        start_writeback(shared->file.get());
        since_writeback = 0;
      }
    }
    async::detail::Wakeups wakeups;
    std::lock_guard lock(shared->mutex);
    shared->busy = false;
    if (!outcome) {
      shared->failure = std::move(outcome);
      // Nothing after a failed piece may land in the file.
      shared->queued.clear();
    }
    if (shared->spare.size() < shared->depth) {
      piece.clear();
      shared->spare.push_back(std::move(piece));
    }
    piece = std::string();
    shared->progress.wake_all(0, wakeups);
  }
  end_writer(*shared);
}

} // namespace

PieceWriter::PieceWriter(int fd, PieceWriterOptions options)
    : shared_(std::make_shared<Shared>(fd, std::move(options))) {}

PieceWriter::~PieceWriter() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->work.notify_one();
}

boost::asio::awaitable<Status> PieceWriter::write(std::string& piece) {
  const std::shared_ptr<Shared> shared = shared_;
  for (;;) {
    bool handed = false;
    bool start = false;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->failure)
        co_return *shared->failure;
      if (shared->closed)
        co_return fail(kWriterFinished);
      if (shared->unwritten() < shared->depth) {
        shared->queued.push_back(std::move(piece));
        piece = std::string();
        if (!shared->spare.empty()) {
          piece = std::move(shared->spare.back());
          shared->spare.pop_back();
        }
        start = !std::exchange(shared->started, true);
        handed = true;
      }
    }
    if (handed) {
      if (!start) {
        shared->work.notify_one();
        co_return Status();
      }
      try {
        std::thread([shared] { run_writer(shared); }).detach();
      } catch (const std::system_error& error) {
        std::lock_guard lock(shared->mutex);
        shared->failure = fail(errno_text(error.code().value()));
        // No thread will end the writer: finish() does.
        shared->started = false;
        co_return *shared->failure;
      }
      co_return Status();
    }
    co_await async::detail::wait_until(shared->progress, [&] {
      return shared->failure.has_value() || shared->unwritten() < shared->depth;
    });
  }
}

boost::asio::awaitable<Status> PieceWriter::finish() {
  const std::shared_ptr<Shared> shared = shared_;
  bool alone = false;
  {
    std::lock_guard lock(shared->mutex);
    shared->closed = true;
    alone = !shared->started && !shared->ended;
  }
  if (alone) {
    end_writer(*shared);
  } else {
    shared->work.notify_one();
  }
  // Every written piece wakes the queue: look again after each wake.
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->ended)
        co_return shared->failure.value_or(Status());
    }
    co_await async::detail::wait_until(
        shared->progress, [&] { return shared->ended; }, async::detail::WaitMode::uncancellable);
  }
}

boost::asio::awaitable<StreamedPieces> stream_pieces(int fd, PieceWriterOptions options,
                                                     PieceStream stream) {
  namespace asio = boost::asio;
  PieceWriter writer(fd, std::move(options));
  Status streamed;
  std::exception_ptr unwinding;
  try {
    streamed = co_await stream(writer);
  } catch (...) {
    unwinding = std::current_exception();
  }
  // In a task being aborted every co_await throws before what it awaits has started: the drain
  // is let through, and the abort goes on after it.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  Status writes = co_await writer.finish();
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (unwinding)
    std::rethrow_exception(unwinding);
  co_return StreamedPieces{std::move(streamed), std::move(writes)};
}

bool holds_exactly(int fd, std::uint64_t length) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) == length;
}

} // namespace kavro::fs
