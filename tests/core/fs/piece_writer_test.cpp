#include "core/async/notify.hpp"
#include "core/async/task.hpp"
#include "core/fs/piece_writer.hpp"
#include "core/fs/write_in_place.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/open_descriptors.hpp"
#include "tests/support/temp_folder.hpp"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace kavro::fs {
namespace {

namespace asio = boost::asio;
using async::testing::AsyncTest;
using kavro::testing::eventually;
using kavro::testing::read_file;

// The write of every piece, held at its start until released, with the order of what happened
// and the name of the thread that wrote.
struct HeldWrites {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::string> threads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The piece whose write fails, by its letter.
  char refused = 0;

  void note(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  PieceWrite write() {
    return [this](int fd, std::string_view piece) -> Status {
      std::string name;
      std::getline(std::ifstream("/proc/thread-self/comm"), name);
      {
        std::lock_guard lock(mutex);
        threads.push_back(name);
        events.push_back("writing " + std::string(piece.substr(0, 1)));
      }
      released.wait();
      if (piece.front() == refused)
        return fail("refused by the disk");
      Status written = write_all(fd, piece);
      note("written " + std::string(piece.substr(0, 1)));
      return written;
    };
  }
};

// A piece too long for a string's own small buffer, so that storage handed back shows.
std::string piece_of(char letter) {
  return std::string(32, letter);
}

// Hands a piece of each letter over in turn, noting each hand-over and whether the piece came back
// with storage of its own, then waits for the end and notes what `file` held at that moment.
asio::awaitable<Status> hand_over(PieceWriter* writer, HeldWrites* held, std::string letters,
                                  std::filesystem::path file) {
  for (const char letter : letters) {
    std::string piece = piece_of(letter);
    if (auto handed = co_await writer->write(piece); !handed)
      co_return handed;
    held->note(std::string("handed ") + letter + (piece.capacity() >= 32 ? " +storage" : ""));
  }
  Status finished = co_await writer->finish();
  held->note("finished with " + read_file(file));
  co_return finished;
}

class PieceWriterTest : public AsyncTest {
protected:
  void SetUp() override {
    fd = ::open((temp / "part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0)
      ::close(fd);
  }
  std::string file() const { return read_file(temp / "part"); }

  async::Task<Status> stream(PieceWriter& writer, std::string letters) {
    return async::spawn(runtime, hand_over(&writer, &held, std::move(letters), temp / "part"));
  }

  kavro::testing::TempFolder temp;
  int fd = -1;
  HeldWrites held;
};

bool has(const std::vector<std::string>& events, std::string_view event) {
  return std::find(events.begin(), events.end(), event) != events.end();
}

// The first piece's write is held: the second is handed over all the same, the third only once
// the first is on disk, and everything lands in order, written by the writer's own thread.
TEST_F(PieceWriterTest, the_stream_goes_on_while_a_piece_is_written_and_waits_only_when_full) {
  PieceWriter writer(fd, {.depth = 2, .writeback_step = 40, .write = held.write()});
  auto task = stream(writer, "abc");
  ASSERT_TRUE(eventually([&] {
    const auto events = held.seen();
    return has(events, "writing a") && has(events, "handed b");
  }));
  EXPECT_FALSE(has(held.seen(), "handed c +storage")) << "the third piece waits for room";
  held.release.set_value();
  const auto ended = async::testing::block_on(runtime, task.join());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  const auto events = held.seen();
  const auto at = [&](std::string_view event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  ASSERT_TRUE(has(events, "handed c +storage")) << "the storage of a written piece comes back";
  EXPECT_LT(at("written a"), at("handed c +storage"));
  const std::string whole = piece_of('a') + piece_of('b') + piece_of('c');
  EXPECT_TRUE(has(events, "finished with " + whole)) << "finish() ended before the last write";
  EXPECT_EQ(file(), whole);
  EXPECT_EQ(held.threads, std::vector<std::string>(3, "kavro-writer"));
}

TEST_F(PieceWriterTest, after_a_failed_write_nothing_more_lands_and_every_call_answers_it) {
  held.refused = 'b';
  held.release.set_value();
  PieceWriter writer(fd, {.depth = 2, .writeback_step = 0, .write = held.write()});
  auto task = stream(writer, "abcd");
  const auto ended = async::testing::block_on(runtime, task.join());
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, fail("refused by the disk"));
  EXPECT_EQ(async::testing::block_on(runtime, writer.finish()), fail("refused by the disk"));
  const auto late = [&writer]() -> asio::awaitable<Status> {
    std::string piece = piece_of('e');
    co_return co_await writer.write(piece);
  };
  EXPECT_EQ(async::testing::block_on(runtime, late()), fail("refused by the disk"));
  EXPECT_EQ(file(), piece_of('a'));
  const auto events = held.seen();
  EXPECT_FALSE(has(events, "writing c") || has(events, "writing d") || has(events, "writing e"));
}

// The stream's owner may go (an aborted task) and close its descriptor while a write is held:
// what was handed over still lands, through the writer's own descriptor.
TEST_F(PieceWriterTest, a_dropped_writer_still_writes_what_it_was_given) {
  {
    PieceWriter writer(fd, {.depth = 2, .writeback_step = 0, .write = held.write()});
    const auto hand = [&writer](char letter) -> asio::awaitable<Status> {
      std::string piece = piece_of(letter);
      co_return co_await writer.write(piece);
    };
    ASSERT_TRUE(async::testing::block_on(runtime, hand('a')));
    ASSERT_TRUE(async::testing::block_on(runtime, hand('b')));
  }
  ::close(fd);
  fd = -1;
  held.release.set_value();
  EXPECT_TRUE(eventually([&] { return file() == piece_of('a') + piece_of('b'); })) << file();
}

// Whoever comes after a finished writer (a rename, a removal, a resumed run) finds the file as
// it stands: the writer's own descriptor is gone and nothing more can be handed over.
TEST_F(PieceWriterTest, a_finished_writer_has_closed_its_descriptor_and_takes_no_more_pieces) {
  held.release.set_value();
  PieceWriter writer(fd, {.depth = 2, .writeback_step = 0, .write = held.write()});
  auto task = stream(writer, "ab");
  ASSERT_TRUE(async::testing::block_on(runtime, task.join()).value());
  EXPECT_EQ(kavro::testing::descriptors_open_on(temp / "part"), 1)
      << "the writer's descriptor is still open";
  const auto late = [&writer]() -> asio::awaitable<Status> {
    std::string piece = piece_of('c');
    co_return co_await writer.write(piece);
  };
  EXPECT_EQ(async::testing::block_on(runtime, late()), fail(kWriterFinished));
  EXPECT_EQ(file(), piece_of('a') + piece_of('b'));
}

// A stream's task that is aborted (a pause, a cancel) while a piece is held ends only once that
// piece has landed and the writer's descriptor is closed; the abort still ends it.
TEST_F(PieceWriterTest, an_aborted_stream_ends_only_once_its_pieces_have_landed) {
  std::atomic<bool> stopped{false};
  async::Notify never; // only the abort ends the stream's wait
  const auto stream_until_stopped = [&](PieceWriter& writer) -> asio::awaitable<Status> {
    std::string piece = piece_of('a');
    if (auto handed = co_await writer.write(piece); !handed)
      co_return handed;
    try {
      co_await never.notified();
    } catch (...) {
      stopped = true;
      throw;
    }
    co_return Status();
  };
  auto task = async::spawn(
      runtime,
      [](int fd, PieceWriterOptions options, PieceStream stream) -> asio::awaitable<Status> {
        auto streamed = co_await stream_pieces(fd, std::move(options), std::move(stream));
        co_return streamed.writes;
      }(fd, {.depth = 2, .writeback_step = 0, .write = held.write()}, stream_until_stopped));
  ASSERT_TRUE(eventually([&] { return has(held.seen(), "writing a"); }));
  task.abort();
  ASSERT_TRUE(eventually([&] { return stopped.load(); }));
  EXPECT_FALSE(task.is_finished()) << "the task ended while its piece was held";
  held.release.set_value();
  const auto ended = async::testing::block_on(runtime, task.join());
  EXPECT_EQ(ended, fail(async::kTaskAborted));
  EXPECT_EQ(file(), piece_of('a'));
  EXPECT_EQ(kavro::testing::descriptors_open_on(temp / "part"), 1)
      << "the writer's descriptor is still open";
}

TEST_F(PieceWriterTest, a_descriptor_that_is_not_open_fails_the_first_hand_over) {
  PieceWriter writer(-1, {});
  const auto hand = [&writer]() -> asio::awaitable<Status> {
    std::string piece = piece_of('a');
    co_return co_await writer.write(piece);
  };
  EXPECT_FALSE(async::testing::block_on(runtime, hand()));
  EXPECT_FALSE(async::testing::block_on(runtime, writer.finish()));
}

} // namespace
} // namespace kavro::fs
