#pragma once

// Reading files: single reads, bounded reads, reads in pieces and whole-file reads. Every read
// here retries a read a signal interrupted, so that no caller has to. Files are opened through
// open_file.hpp.

#include "core/fs/open_file.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::fs {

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
  // Off: a link in the last component is refused (ELOOP), so that a link put in a file's place
  // cannot make the reader read another file. On for a file the operator may keep behind a link.
  bool follow_links = false;
  // Opened non-blocking, so that a FIFO put in a file's place answers at once instead of holding
  // the reader.
  bool never_block = false;
  // Read only when it is a regular file (open_regular_file), else "not a regular file": a FIFO or
  // a device put in its place is refused at once, never read.
  bool regular_only = false;
};

// The whole content of `path`; the system's text on failure (a folder gives "Is a directory").
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    const WholeFileReading& reading = {});

// The same, as bytes.
Result<std::vector<std::uint8_t>> read_whole_file_bytes(const std::filesystem::path& path,
                                                        const WholeFileReading& reading = {});

inline constexpr std::string_view kStoreFileUnreadable = "无法读取本地记录";

// A JSON store's file, read whole as a regular file (through a link too): none when nothing is
// there (or nothing that can be looked at), which is a store not yet saved; "无法读取本地记录"
// when something is there but cannot be read.
Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path);

} // namespace kavro::fs
