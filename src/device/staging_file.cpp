#include "device/staging_file.hpp"

#include "core/errno_text.hpp"
#include "core/fs/write_in_place.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kavro::device {
namespace {

namespace stdfs = std::filesystem;

} // namespace

Result<StagingFile> StagingFile::create(const stdfs::path& folder, std::string_view name) {
  std::error_code error;
  stdfs::create_directories(folder, error);
  if (error)
    return fail(error.message());
  stdfs::path path = folder / stdfs::path(std::string(name));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return fail(errno_text());
  ::close(fd);
  return StagingFile(std::move(path));
}

StagingFile::StagingFile(StagingFile&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

StagingFile::~StagingFile() {
  remove();
}

Status StagingFile::write(std::string_view bytes) const {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return fail(errno_text());
  Status written = fs::write_all(fd, bytes);
  if (::close(fd) != 0 && written)
    written = fail(errno_text());
  return written;
}

bool StagingFile::is_regular_file() const {
  struct stat status {};
  return ::lstat(path_.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Straight into bytes of the file's size: a picture of tens of MiB is neither grown piece by
// piece nor copied once more.
Result<std::vector<std::uint8_t>> StagingFile::read() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return fail(errno_text());
  struct stat status {};
  std::vector<std::uint8_t> bytes;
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

void StagingFile::remove() {
  if (path_.empty())
    return;
  std::error_code ignored;
  stdfs::remove_all(path_, ignored);
  path_.clear();
}

} // namespace kavro::device
