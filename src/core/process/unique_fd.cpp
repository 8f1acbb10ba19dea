#include "core/process/unique_fd.hpp"

#include <unistd.h>

namespace kavro::process {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd)
    ::close(fd_);
  fd_ = fd;
}

} // namespace kavro::process
