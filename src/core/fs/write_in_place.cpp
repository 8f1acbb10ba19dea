#include "core/fs/write_in_place.hpp"

#include "core/errno_text.hpp"
#include "core/fs/atomic_save.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kavro::fs {
namespace {

// Straight into a buffer of the file's size: a file of tens of MiB is neither grown piece by
// piece nor copied once more. The size is only a hint; the read goes on to the end.
template <class Bytes>
Result<Bytes> read_whole(const std::filesystem::path& path, bool follow_links) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0)
    return fail(errno_text(errno));
  struct stat status {};
  Bytes bytes;
  if (::fstat(fd, &status) == 0 && status.st_size > 0)
    bytes.reserve(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (bytes.size() == filled)
      bytes.resize(std::max<std::size_t>(bytes.capacity(), filled + 65536));
    const ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0) {
      const int error = errno;
      ::close(fd);
      return fail(errno_text(error));
    }
    if (count == 0)
      break;
    filled += static_cast<std::size_t>(count);
  }
  ::close(fd);
  bytes.resize(filled);
  return bytes;
}

} // namespace

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return fail(errno_text(errno));
    }
    if (written == 0)
      return fail(kWholeBufferNotWritten);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void start_writeback(int fd) {
  static_cast<void>(::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE));
}

Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return fail(errno_text(errno));
  Status written = write_all(fd, bytes);
  if (::close(fd) != 0 && written)
    written = fail(errno_text(errno));
  return written;
}

Result<std::string> read_whole_file(const std::filesystem::path& path, bool follow_links) {
  return read_whole<std::string>(path, follow_links);
}

Result<std::vector<std::uint8_t>> read_whole_file_bytes(const std::filesystem::path& path,
                                                        bool follow_links) {
  return read_whole<std::vector<std::uint8_t>>(path, follow_links);
}

} // namespace kavro::fs
