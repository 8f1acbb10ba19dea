#pragma once

// A descriptor shortage in this process, for the tests of listeners that must ride one out: the
// limit on open descriptors lowered for a while.

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kavro::testing {

// Lowers the descriptor limit so that only `room` more can be opened; restores it when it goes.
class DescriptorLimit {
public:
  explicit DescriptorLimit(std::size_t room) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Descriptors are taken lowest number first: the lowest free one is the next to be taken.
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(next);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(next) + room;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool lowered() const { return lowered_; }

  // Whether the room is used up: no descriptor can be opened now. Looking takes one for a moment
  // when there is room.
  static bool used_up() {
    const int probe = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (probe < 0)
      return errno == EMFILE;
    ::close(probe);
    return false;
  }

private:
  rlimit saved_{};
  bool lowered_ = false;
};

} // namespace kavro::testing
