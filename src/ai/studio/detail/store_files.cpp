#include "ai/studio/detail/store_files.hpp"

#include "core/errno_text.hpp"

#include <array>
#include <fcntl.h>
#include <unistd.h>

namespace kavro::ai {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO put in place of a store file cannot hang its reader (and every
  // lock that reader holds).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return fail(errno_text());
  std::string bytes;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR)
        continue;
      const std::string reason = errno_text();
      ::close(fd);
      return fail(reason);
    }
    if (got == 0)
      break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

} // namespace kavro::ai
