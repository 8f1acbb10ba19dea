/*
 * Opens files by path or relative to a folder, adding O_CLOEXEC to each open. A path that cannot
 * name a file looks to the caller like a failed system call: an empty UniqueFd, with errno set to
 * EINVAL.
 */
#include "core/fs/open_file.hpp"

#include "core/errno_text.hpp"
#include "core/fs/path_from_text.hpp"

#include <cerrno>
#include <fcntl.h>

namespace kavro::fs {
namespace {

bool refused(const std::filesystem::path& path) {
  if (can_name_a_file(path.native()))
    return false;
  errno = EINVAL;
  return true;
}

} // namespace

UniqueFd open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  if (refused(path))
    return UniqueFd();
  return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

UniqueFd open_file_in(int folder, const std::filesystem::path& name, int flags, mode_t mode) {
  if (refused(name))
    return UniqueFd();
  return UniqueFd(::openat(folder, name.c_str(), flags | O_CLOEXEC, mode));
}

UniqueFd open_folder(const std::filesystem::path& path) {
  return open_file(path, O_RDONLY | O_DIRECTORY);
}

std::string OpenFailure::text() const {
  return error == 0 ? std::string(kNotARegularFile) : errno_text(error);
}

std::expected<RegularFile, OpenFailure> open_regular_file(const std::filesystem::path& path,
                                                          bool follow_links) {
  RegularFile file;
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before its type could
  // be checked.
  file.fd = open_file(path, O_RDONLY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
  if (!file.fd || ::fstat(file.fd.get(), &file.status) != 0)
    return std::unexpected(OpenFailure{errno});
  // The type comes from the open descriptor, so the file checked is the file read even if the path
  // is replaced meanwhile. Error 0 marks this refusal, as no system call failed.
  if (!S_ISREG(file.status.st_mode))
    return std::unexpected(OpenFailure{0});
  return file;
}

} // namespace kavro::fs
