#pragma once

// Reading files: opening one that must be a regular file, single reads, bounded reads, reads in
// pieces and whole-file reads. Every read here retries a read a signal interrupted, so that no
// caller has to.

#include "core/fs/unique_fd.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace kavro::fs {

inline constexpr std::string_view kNotARegularFile = "not a regular file";

// A file opened for reading with what fstat said of it.
struct RegularFile {
  UniqueFd fd;
  struct stat status {};
};

// Why open_regular_file opened nothing: the errno of the open or of the fstat, or 0 when what
// stands at the path is not a regular file.
struct OpenFailure {
  int error = 0;
  // The system's text for the errno, or "not a regular file".
  [[nodiscard]] std::string text() const;
};

// Opens `path` for reading, close-on-exec and non-blocking, and keeps it only when it is a
// regular file: a FIFO or a device put in a file's place would otherwise hold the reader (and
// every lock it holds), and a folder is no file. With `follow_links` off a link in the last
// component is refused (ELOOP).
std::expected<RegularFile, OpenFailure> open_regular_file(const std::filesystem::path& path,
                                                          bool follow_links = false);

// One read of at most `buffer.size()` bytes: the count, 0 at the end of the file, or the
// system's text.
Result<std::size_t> read_some(int fd, std::span<char> buffer);
// The same at `offset`, leaving the file position alone.
Result<std::size_t> read_some_at(int fd, std::span<char> buffer, std::uint64_t offset);

// Reads until `buffer` is full or the file ends: the count, less than the size only at the end.
Result<std::size_t> read_up_to(int fd, std::span<char> buffer);
Result<std::size_t> read_up_to(int fd, std::span<std::uint8_t> buffer);
// The same from `offset`.
Result<std::size_t> read_up_to_at(int fd, std::span<char> buffer, std::uint64_t offset);

struct BoundedRead {
  // At most the limit's count of bytes.
  std::string bytes;
  // The file goes on past the limit: `bytes` holds only its first part.
  bool larger = false;
};

// At most `limit` bytes from the file's position, reading no more than one byte past it, so
// that a huge or growing file cannot take the memory.
Result<BoundedRead> read_at_most(int fd, std::size_t limit);

enum class PiecesEnd { end_of_file, stopped };

// Reads from the file's position to its end in pieces of at most `piece_bytes`, handing each to
// `piece` as it arrives, which answers whether to go on: for hashing or sending a file of any
// size with one buffer. Ends at the end of the file, when `piece` says stop, or with the
// system's text of a failed read.
Result<PiecesEnd> read_in_pieces(int fd, std::size_t piece_bytes,
                                 const std::function<bool(std::string_view)>& piece);

// The rest of an open file, from its position to its end.
Result<std::string> read_to_end(int fd);

struct WholeFileReading {
  // Off: a link in the last component is refused.
  bool follow_links = true;
  // Opened non-blocking, so that a FIFO put in a file's place answers at once instead of holding
  // the reader.
  bool never_block = false;
};

// The whole content of `path`; the system's text on failure (a folder gives "Is a directory").
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    const WholeFileReading& reading = {});

// The same, as bytes.
Result<std::vector<std::uint8_t>> read_whole_file_bytes(const std::filesystem::path& path,
                                                        const WholeFileReading& reading = {});

} // namespace kavro::fs
