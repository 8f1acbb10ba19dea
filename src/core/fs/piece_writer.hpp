#pragma once

// A stream's pieces appended to an open file on a thread of the writer's own. A runtime thread
// that writes to a file waits for the disk, and a throttled disk, a USB stick or a network or
// FUSE folder can hold it for seconds; with it wait every task that thread would have run (the
// commands, the signaling connection, capture fan-out, the media server). Here the stream hands
// each piece over and goes on reading the next while the writer's thread writes: it waits only
// while `depth` pieces are still unwritten, so the disk sets the pace and nothing else waits.
//
// Every piece handed over is written, in order, also when the writer is dropped before finish()
// (the thread goes on with a descriptor of its own), unless a write has failed: after that
// nothing more is written and every call answers that failure. A stream whose task may be
// aborted runs in stream_pieces, whose every way out waits for the writer: a task that has ended
// has nothing left on its way to the file.

#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kavro::fs {

// Writes all of `piece` to the open file `fd`, or answers why not. Runs on the writer's thread.
using PieceWrite = std::function<Status(int fd, std::string_view piece)>;

struct PieceWriterOptions {
  // Pieces handed over and not yet written before a hand-over waits: two keep the disk busy
  // while the next piece arrives and absorb its hiccups, and bound what a kill can lose.
  std::size_t depth = 2;
  // Written bytes between two requests to start writeback (start_writeback), so that the disk
  // works while the rest arrives and a final fsync has little left; 0 never asks.
  std::uint64_t writeback_step = 8ULL << 20;
  // None: write_all. A test puts in one that blocks or fails.
  PieceWrite write;
};

class PieceWriter {
public:
  // Writes to a duplicate of `fd`, taken here: the caller may close its own at any time.
  PieceWriter(int fd, PieceWriterOptions options);
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;
  // Never waits: what was handed over is still written, by the thread alone (a frame that is
  // destroyed without being resumed, as at the runtime's end, cannot wait).
  ~PieceWriter();

  // Hands `piece` over, to be written after every piece handed over before it, and gives back
  // in `piece` the storage of a piece already written (emptied), so that a reader that reads
  // into it again keeps a few buffers for the whole stream. Waits while `depth` pieces are
  // unwritten. The failure of an earlier write, once one failed, or kWriterFinished after
  // finish() (the piece is then dropped).
  boost::asio::awaitable<Status> write(std::string& piece);

  // Ends once every piece handed over is written, or a write failed, and the writer's
  // descriptor is closed; that failure. Nothing is handed over after it. Its wait ignores an
  // abort of the awaiting task; awaited on that task's way out, the caller lets the co_await
  // through (as stream_pieces does), since an aborted coroutine's co_await throws at once.
  boost::asio::awaitable<Status> finish();

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

inline constexpr std::string_view kWriterFinished = "the file writer has finished";

// How a stream written through a writer of its own ended.
struct StreamedPieces {
  // What the stream answered.
  Status stream;
  // The failure of a write, when one failed: it came before whatever ended the stream.
  Status writes;
};

// Hands its pieces to `writer` and answers what ended the stream.
using PieceStream = std::function<boost::asio::awaitable<Status>(PieceWriter& writer)>;

// Runs `stream` with a writer of `fd` and ends only once the writer has finished (see finish()),
// on every way out: also when the awaiting task is aborted, whose abort then goes on from here.
// So whatever follows the task (a resume that reads the file's length, a removal, a rename) sees
// the file as it stands, never a piece that lands later.
boost::asio::awaitable<StreamedPieces> stream_pieces(int fd, PieceWriterOptions options,
                                                     PieceStream stream);

// Whether the open file `fd` holds exactly `length` bytes, as fstat of the descriptor says (a
// path may name another file by now): what a stream handed over landed, and nothing else did.
bool holds_exactly(int fd, std::uint64_t length);

} // namespace kavro::fs
