#include "core/fs/write_in_place.hpp"

#include "core/errno_text.hpp"
#include "core/fs/atomic_save.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace kavro::fs {
namespace {} // namespace

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return fail(errno_text(errno));
    }
    if (written == 0)
      return fail(std::string(kWholeBufferNotWritten));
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0)
    return fail(errno_text(errno));
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0) {
      const int error = errno;
      ::close(fd);
      return fail(errno_text(error));
    }
    if (count == 0)
      break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return content;
}

} // namespace kavro::fs
