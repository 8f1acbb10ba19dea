/*
 * Closes descriptors; an explicit close lets go first, so the destructor cannot close again.
 */
#include "core/fs/unique_fd.hpp"

#include <unistd.h>

namespace kavro::fs {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd)
    ::close(fd_);
  fd_ = fd;
}

bool UniqueFd::close() noexcept {
  const int fd = release();
  return fd < 0 || ::close(fd) == 0;
}

} // namespace kavro::fs
