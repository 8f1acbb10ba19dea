/*
 * Reads files through read_once, which makes the system call and repeats it after a signal. fill
 * loops over it for a caller's fixed buffer, while read_rest grows its own buffer up to the end of
 * the file. The whole-file functions open the path and pass the descriptor to read_rest; the
 * others work on a descriptor the caller opened and leave it open.
 */
#include "core/fs/file_reading.hpp"

#include "core/errno_text.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro::fs {
namespace {

// -1 for "read from the position".
constexpr std::int64_t kAtPosition = -1;

Result<std::size_t> read_once(int fd, char* into, std::size_t size, std::int64_t offset) {
  for (;;) {
    const ssize_t got = offset == kAtPosition ? ::read(fd, into, size)
                                              : ::pread(fd, into, size, static_cast<off_t>(offset));
    if (got >= 0)
      return static_cast<std::size_t>(got);
    if (errno != EINTR)
      return fail(errno_text(errno));
  }
}

Result<std::size_t> fill(int fd, char* into, std::size_t size, std::int64_t offset) {
  std::size_t filled = 0;
  // A short read is not taken for the end: with a 10-byte buffer, reads of 4, 4 and 0 bytes return
  // 8.
  while (filled < size) {
    // The marker has to be passed on unchanged: -1 plus 4 bytes already filled would become the
    // real offset 3.
    auto got =
        read_once(fd, into + filled, size - filled,
                  offset == kAtPosition ? kAtPosition : offset + static_cast<std::int64_t>(filled));
    if (!got)
      return got;
    if (*got == 0)
      break;
    filled += *got;
  }
  return filled;
}

// Straight into a buffer of the file's size: a file of tens of MiB is neither grown piece by
// piece nor copied once more. The size is only a hint; the read goes on to the end.
template <class Bytes> Result<Bytes> read_rest(int fd) {
  struct stat status {};
  Bytes bytes;
  // The extra byte leaves room for the read that reports the end: a file of 1,000,000 bytes gets
  // room for at least 1,000,001, so that last read needs no growth and no copy.
  if (::fstat(fd, &status) == 0 && status.st_size > 0)
    bytes.reserve(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    // Growing whenever the buffer is full keeps the requested size above 0; a read of 0 bytes
    // returns 0 and would pass for the end of the file.
    if (bytes.size() == filled)
      bytes.resize(std::max<std::size_t>(bytes.capacity(), filled + 65536));
    auto got = read_once(fd, reinterpret_cast<char*>(bytes.data()) + filled, bytes.size() - filled,
                         kAtPosition);
    if (!got)
      return fail(std::move(got.error()));
    if (*got == 0)
      break;
    filled += *got;
  }
  bytes.resize(filled);
  return bytes;
}

template <class Bytes>
Result<Bytes> read_whole(const std::filesystem::path& path, const WholeFileReading& reading) {
  if (reading.regular_only) {
    auto file = open_regular_file(path, reading.follow_links);
    if (!file)
      return fail(file.error().text());
    return read_rest<Bytes>(file->fd.get());
  }
  const UniqueFd fd = open_file(path, O_RDONLY | (reading.follow_links ? 0 : O_NOFOLLOW) |
                                          (reading.never_block ? O_NONBLOCK : 0));
  if (!fd)
    return fail(errno_text(errno));
  return read_rest<Bytes>(fd.get());
}

} // namespace

Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  return read_once(fd, buffer.data(), buffer.size(), kAtPosition);
}

Result<std::size_t> read_some_at(int fd, std::span<char> buffer, std::uint64_t offset) {
  return read_once(fd, buffer.data(), buffer.size(), static_cast<std::int64_t>(offset));
}

Result<std::size_t> read_up_to(int fd, std::span<char> buffer) {
  return fill(fd, buffer.data(), buffer.size(), kAtPosition);
}

Result<std::size_t> read_up_to(int fd, std::span<std::uint8_t> buffer) {
  return fill(fd, reinterpret_cast<char*>(buffer.data()), buffer.size(), kAtPosition);
}

Result<std::size_t> read_up_to_at(int fd, std::span<char> buffer, std::uint64_t offset) {
  return fill(fd, buffer.data(), buffer.size(), static_cast<std::int64_t>(offset));
}

Result<BoundedRead> read_at_most(int fd, std::size_t limit) {
  BoundedRead read;
  // One byte past the limit tells a file that just fits from a larger one. With limit 4, a 4-byte
  // file fills 4 and is complete; a 10-byte file fills 5, sets larger and is cut to 4, with the
  // file position left after the fifth byte.
  read.bytes.resize(limit + 1);
  auto filled = read_up_to(fd, std::span<char>(read.bytes));
  if (!filled)
    return fail(std::move(filled.error()));
  read.larger = *filled > limit;
  read.bytes.resize(std::min(*filled, limit));
  return read;
}

Result<PiecesEnd> read_in_pieces(int fd, std::size_t piece_bytes,
                                 const std::function<bool(std::string_view)>& piece) {
  // At least one byte, for the same reason as in read_rest. The next read overwrites the buffer,
  // so the callback must use or copy its piece before it returns.
  std::string buffer(std::max<std::size_t>(piece_bytes, 1), '\0');
  for (;;) {
    auto got = read_some(fd, buffer);
    if (!got)
      return fail(std::move(got.error()));
    if (*got == 0)
      return PiecesEnd::end_of_file;
    if (!piece(std::string_view(buffer.data(), *got)))
      return PiecesEnd::stopped;
  }
}

Result<std::string> read_to_end(int fd) {
  return read_rest<std::string>(fd);
}

Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    const WholeFileReading& reading) {
  return read_whole<std::string>(path, reading);
}

Result<std::vector<std::uint8_t>> read_whole_file_bytes(const std::filesystem::path& path,
                                                        const WholeFileReading& reading) {
  return read_whole<std::vector<std::uint8_t>>(path, reading);
}

Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::optional<std::string>();
  // A file that vanishes after the stat is reported as unreadable, not as absent.
  auto bytes = read_whole_file(path, {.follow_links = true, .regular_only = true});
  if (!bytes)
    return fail(kStoreFileUnreadable);
  return std::optional<std::string>(std::move(*bytes));
}

} // namespace kavro::fs
