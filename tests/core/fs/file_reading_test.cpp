/*
 * Checks the reading helpers from single reads on a descriptor up to whole files opened by path.
 * Files are filled by counting_bytes, so lost or shifted pieces differ from the expected text, and
 * the sizes are chosen around buffer and limit boundaries. The descriptor tests share one file
 * position between successive calls, so the order of the reads within them matters. Failures are
 * provoked mostly by reading a folder, which can be opened but not read, and are compared by their
 * message.
 */
#include "core/fs/file_reading.hpp"
#include "tests/support/temp_folder.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kavro::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
// the caller goes on with an empty descriptor.
UniqueFd open_plain(const stdfs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd) << path;
  return fd;
}

// A file whose bytes tell their own position, so that a misplaced piece shows.
std::string counting_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The letters repeat after 26 bytes: byte 60 is 'i', since 60 % 26 is 8. A shift by a multiple
  // of 26 would not show.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

TEST(ReadUpTo, fills_the_buffer_or_stops_at_the_end_of_the_file) {
  TempFolder temp;
  const std::string content = counting_bytes(100);
  write_file(temp / "file", content);
  const UniqueFd fd = open_plain(temp / "file");

  std::string first(60, '\0');
  ASSERT_EQ(read_up_to(fd.get(), std::span<char>(first)), 60u);
  EXPECT_EQ(first, content.substr(0, 60));
  std::vector<std::uint8_t> rest(60);
  // The first read took 60 of the 100 bytes, so this buffer of 60 is filled only to 40, and the
  // count tells how much of it is valid.
  ASSERT_EQ(read_up_to(fd.get(), std::span<std::uint8_t>(rest)), 40u);
  EXPECT_EQ(std::string(rest.begin(), rest.begin() + 40), content.substr(60));
  // Zero with success means the end of the file; a failure is reported separately.
  ASSERT_EQ(read_up_to(fd.get(), std::span<char>(first)), 0u);

  // At an offset: the position is left where it was (at the end).
  std::string middle(10, '\0');
  ASSERT_EQ(read_up_to_at(fd.get(), middle, 45), 10u);
  EXPECT_EQ(middle, content.substr(45, 10));
  // Only 5 of the 100 bytes lie beyond offset 95, so the other half of the buffer keeps its
  // earlier content.
  ASSERT_EQ(read_some_at(fd.get(), middle, 95), 5u);
  EXPECT_EQ(middle.substr(0, 5), content.substr(95));
  EXPECT_EQ(read_some(fd.get(), middle), 0u);
}

TEST(ReadUpTo, a_failed_read_gives_the_system_text) {
  TempFolder temp;
  // A folder opens read-only without trouble, but read() on it fails with EISDIR, which gives a
  // dependable read error.
  const UniqueFd folder(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  std::string buffer(8, '\0');
  auto read = read_up_to(folder.get(), std::span<char>(buffer));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Is a directory");
  EXPECT_FALSE(read_some(folder.get(), buffer));
  EXPECT_FALSE(read_some_at(folder.get(), buffer, 0));
}

TEST(ReadAtMost, tells_when_the_file_goes_on_past_the_limit) {
  TempFolder temp;
  constexpr std::size_t kLimit = 10;
  struct Case {
    std::size_t size;
    bool larger;
  };
  // The sizes 10 and 11 mark the boundary: a file that exactly fills the limit is not larger, and
  // one more byte makes it so. To tell them apart the reader has to try for an eleventh byte,
  // which must not appear in the returned bytes.
  for (const Case& c :
       std::vector<Case>{{0, false}, {9, false}, {10, false}, {11, true}, {4096, true}}) {
    const std::string content = counting_bytes(c.size);
    write_file(temp / "file", content);
    const UniqueFd fd = open_plain(temp / "file");
    auto read = read_at_most(fd.get(), kLimit);
    ASSERT_TRUE(read) << c.size;
    EXPECT_EQ(read->larger, c.larger) << c.size;
    EXPECT_EQ(read->bytes, content.substr(0, kLimit)) << c.size;
    // No more than one byte past the limit was taken from the file.
    if (c.size > kLimit)
      EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(kLimit + 1));
  }

  const UniqueFd folder(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto failed = read_at_most(folder.get(), kLimit);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Is a directory");
}

TEST(ReadInPieces, hands_over_every_piece_in_order_until_the_end_or_a_stop) {
  TempFolder temp;
  const std::string content = counting_bytes(1000);
  write_file(temp / "file", content);

  {
    const UniqueFd fd = open_plain(temp / "file");
    std::string joined;
    std::size_t largest = 0;
    auto end = read_in_pieces(fd.get(), 64, [&](std::string_view piece) {
      joined += piece;
      // Tracks the largest piece because 64 is an upper bound: 1000 bytes cannot divide evenly,
      // and shorter pieces are allowed.
      largest = std::max(largest, piece.size());
      return true;
    });
    ASSERT_EQ(end, PiecesEnd::end_of_file);
    EXPECT_EQ(joined, content);
    EXPECT_LE(largest, 64u);
  }
  {
    const UniqueFd fd = open_plain(temp / "file");
    int pieces = 0;
    // Returns true for the first piece and false for the second, so exactly two are handed over
    // although much of the file is left.
    auto end = read_in_pieces(fd.get(), 64, [&](std::string_view) { return ++pieces < 2; });
    ASSERT_EQ(end, PiecesEnd::stopped);
    EXPECT_EQ(pieces, 2);
  }
  {
    write_file(temp / "empty", "");
    const UniqueFd fd = open_plain(temp / "empty");
    bool called = false;
    // The assignment also yields true, so a wrong call would be recorded without stopping the
    // reading.
    auto end = read_in_pieces(fd.get(), 64, [&](std::string_view) { return called = true; });
    ASSERT_EQ(end, PiecesEnd::end_of_file);
    // An empty file ends without a call, so a callback need not expect an empty piece from it.
    EXPECT_FALSE(called);
  }
  const UniqueFd folder(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto failed = read_in_pieces(folder.get(), 64, [](std::string_view) { return true; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Is a directory");
}

TEST(ReadWholeFile, reads_the_whole_content_as_text_or_bytes_or_gives_the_system_text) {
  TempFolder temp;
  // Larger than one read of the growing buffer.
  const std::string content = counting_bytes(200'000);
  write_file(temp / "file", content);
  stdfs::create_symlink(temp / "file", temp / "link");
  stdfs::create_directory(temp / "folder");

  EXPECT_EQ(read_whole_file(temp / "file"), content);
  EXPECT_EQ(read_whole_file(temp / "link", {.follow_links = true}), content);
  auto bytes = read_whole_file_bytes(temp / "file");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
  write_file(temp / "empty", "");
  EXPECT_EQ(read_whole_file(temp / "empty"), "");

  struct Failure {
    stdfs::path path;
    WholeFileReading reading;
    std::string text;
  };
  // Each failure is checked through the text and the bytes reader, which must agree. With
  // regular_only the folder gets kNotARegularFile in place of the system's text, while a link that
  // is not followed keeps its own error.
  for (const Failure& failure : std::vector<Failure>{
           {temp / "missing", {}, "No such file or directory"},
           {temp / "folder", {}, "Is a directory"},
           // Links are not followed unless a reader asks.
           {temp / "link", {}, "Too many levels of symbolic links"},
           {temp / "folder", {.regular_only = true}, std::string(kNotARegularFile)},
           {temp / "link", {.regular_only = true}, "Too many levels of symbolic links"}}) {
    auto text = read_whole_file(failure.path, failure.reading);
    ASSERT_FALSE(text) << failure.path;
    EXPECT_EQ(text.error().message, failure.text);
    auto raw = read_whole_file_bytes(failure.path, failure.reading);
    ASSERT_FALSE(raw) << failure.path;
    EXPECT_EQ(raw.error().message, failure.text);
  }
}

TEST(ReadWholeFile, never_block_answers_at_once_for_a_fifo_without_a_writer) {
  TempFolder temp;
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  // A plain read-only open of a FIFO waits for a writer. With never_block it opens at once, and as
  // no writer exists the read finds the end, hence an empty text.
  EXPECT_EQ(read_whole_file(temp / "fifo", {.never_block = true}), "");
  // regular_only must not wait either, even without never_block; otherwise the test would hang
  // here.
  auto refused = read_whole_file(temp / "fifo", {.regular_only = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kNotARegularFile);
}

TEST(ReadStoreFile, tells_a_store_not_yet_saved_from_one_that_cannot_be_read) {
  TempFolder temp;
  write_file(temp / "store.json", "{}");
  stdfs::create_symlink(temp / "store.json", temp / "linked.json");
  stdfs::create_directory(temp / "folder.json");
  for (const char* stored : {"store.json", "linked.json"}) {
    auto read = read_store_file(temp / stored);
    // The outer check is for a read that worked, the inner one for a store that exists. The linked
    // store shows that links are followed here without asking.
    ASSERT_TRUE(read && *read) << stored;
    EXPECT_EQ(**read, "{}");
  }
  // A missing store is a success holding nothing, so a caller can start afresh without mistaking
  // an unreadable store for a new one.
  auto missing = read_store_file(temp / "missing.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto unreadable = read_store_file(temp / "folder.json");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, kStoreFileUnreadable);
}

TEST(ReadToEnd, reads_from_the_position_to_the_end) {
  TempFolder temp;
  write_file(temp / "file", "header:body");
  const UniqueFd fd = open_plain(temp / "file");
  // Skips the 7 bytes of "header:", so the reading starts at "body".
  ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
  EXPECT_EQ(read_to_end(fd.get()), "body");
  // The first call has moved the position to the end, so a second one succeeds with nothing.
  EXPECT_EQ(read_to_end(fd.get()), "");
}

} // namespace
} // namespace kavro::fs
