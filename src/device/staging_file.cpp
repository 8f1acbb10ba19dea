/*
 * Holds one exclusively created file by its path and removes it on destruction. No descriptor
 * stays open between calls: create, write and read each open the path anew, and an empty path
 * marks an object that owns nothing.
 */
#include "device/staging_file.hpp"

#include "core/errno_text.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/write_in_place.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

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
  // O_EXCL refuses an existing name, and the object is built only after success, so a refused name
  // is never removed by the destructor.
  if (!fs::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600))
    return fail(errno_text());
  return StagingFile(std::move(path));
}

StagingFile::StagingFile(StagingFile&& other) noexcept : path_(std::move(other.path_)) {
  // Cleared so that the moved-from object's destructor does not delete the file.
  other.path_.clear();
}

StagingFile::~StagingFile() {
  remove();
}

Status StagingFile::write(std::string_view bytes) const {
  fs::UniqueFd file = fs::open_file(path_, O_WRONLY | O_TRUNC | O_NOFOLLOW);
  if (!file)
    return fail(errno_text());
  Status written = fs::write_all(file.get(), bytes);
  // Closes even after a failed write, but keeps the first error.
  if (!file.close() && written)
    written = fail(errno_text());
  return written;
}

bool StagingFile::is_regular_file() const {
  struct stat status {};
  return ::lstat(path_.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

Result<std::vector<std::uint8_t>> StagingFile::read() const {
  return fs::read_whole_file_bytes(path_, {.follow_links = false});
}

void StagingFile::remove() {
  if (path_.empty())
    return;
  std::error_code ignored;
  stdfs::remove_all(path_, ignored);
  path_.clear();
}

} // namespace kavro::device
