#include "core/fs/read_regular_file.hpp"

#include "core/fs/unique_fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro::fs {

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  const fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  std::string bytes;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return std::nullopt;
    if (count == 0)
      return bytes;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::optional<std::string>();
  auto bytes = read_regular_file(path);
  if (!bytes)
    return fail(kStoreFileUnreadable);
  return bytes;
}

} // namespace kavro::fs
