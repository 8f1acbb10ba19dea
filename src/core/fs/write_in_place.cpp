/*
 * Writes whole buffers with plain system calls: write_file_in_place opens the file, hands its
 * descriptor to write_all and closes it, reporting the first failure.
 */
#include "core/fs/write_in_place.hpp"

#include "core/errno_text.hpp"
#include "core/fs/atomic_save.hpp"
#include "core/fs/open_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kavro::fs {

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
    // A write may take fewer bytes than offered: 4 taken of 10 leave 6 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void start_writeback(int fd) {
  static_cast<void>(::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE));
}

Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd file = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file)
    return fail(errno_text(errno));
  Status written = write_all(file.get(), bytes);
  // The close runs even after a failed write, whose earlier error is kept.
  if (!file.close() && written)
    written = fail(errno_text(errno));
  return written;
}

} // namespace kavro::fs
