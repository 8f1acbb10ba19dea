#include "core/fs/atomic_copy.hpp"

#include "core/errno_text.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/write_in_place.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro::fs {
namespace {

using CopyStep = CopyFailure::Step;

constexpr std::size_t kCopyPieceBytes = 1 << 20;

std::unexpected<CopyFailure> copy_failed(CopyStep step, std::string text) {
  return std::unexpected(CopyFailure{step, std::move(text)});
}

// Errors of a kernel copy between two files it cannot copy between (other file systems, a file
// system without the call): the bytes then go through a buffer.
bool kernel_cannot_copy(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EPERM;
}

// Copies from the position of `from` to its end onto `to`: inside the kernel where it can, which
// shares the blocks on file systems that allow it, else through a buffer from where the kernel
// stopped. A kernel copy that finds nothing (files whose size the system does not know, as in
// /proc) is tried again through the buffer.
Copied copy_contents(int from, int to) {
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t step = ::copy_file_range(from, nullptr, to, nullptr, kCopyPieceBytes, 0);
    if (step > 0) {
      copied += static_cast<std::uint64_t>(step);
      continue;
    }
    if (step == 0 && copied > 0)
      return {};
    if (step == 0 || kernel_cannot_copy(errno))
      break;
    if (errno != EINTR)
      return copy_failed(CopyStep::write_copy, errno_text(errno));
  }
  Status written;
  auto read = read_in_pieces(from, kCopyPieceBytes, [&](std::string_view piece) {
    written = write_all(to, piece);
    return written.has_value();
  });
  if (!read)
    return copy_failed(CopyStep::read_source, std::move(read.error().message));
  if (!written)
    return copy_failed(CopyStep::write_copy, std::move(written.error().message));
  return {};
}

CopyStep step_of(PlaceFailure::Step step) {
  switch (step) {
  case PlaceFailure::Step::sync_data:
    return CopyStep::sync_data;
  case PlaceFailure::Step::rename:
    return CopyStep::rename;
  case PlaceFailure::Step::sync_folder:
    break;
  }
  return CopyStep::sync_folder;
}

} // namespace

Copied copy_file_atomically(const std::filesystem::path& source,
                            const std::filesystem::path& target, const CopyOptions& options) {
  auto from = open_regular_file(source, /*follow_links=*/true);
  if (!from)
    return copy_failed(CopyStep::read_source, from.error().text());

  const bool fixed_name = options.temporary_name.has_value();
  const auto named = temporary_for(target, options.temporary_name);
  if (!named)
    return copy_failed(CopyStep::write_copy, errno_text(EINVAL));
  const std::filesystem::path& temporary = *named;
  const mode_t mode = options.mode.value_or(from->status.st_mode & 07777);
  UniqueFd to = open_file(temporary, O_WRONLY | O_CREAT | (fixed_name ? O_TRUNC : O_EXCL), mode);
  if (!to)
    return copy_failed(CopyStep::write_copy, errno_text(errno));

  // From here on the temporary exists; whatever fails before the copy has its name, it goes.
  auto discard = [&](CopyFailure failure) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(failure));
  };
  // Exactly that mode, whatever the process's umask or a reused temporary held.
  if (::fchmod(to.get(), mode) != 0)
    return discard({CopyStep::write_copy, errno_text(errno)});
  if (auto copied = copy_contents(from->fd.get(), to.get()); !copied)
    return discard(std::move(copied.error()));
  const Placed placed = place_written_file(std::move(to), temporary, target, options.replacing);
  if (placed)
    return {};
  CopyFailure failure{step_of(placed.error().step), placed.error().text()};
  if (failure.file_in_place())
    return std::unexpected(std::move(failure));
  return discard(std::move(failure));
}

} // namespace kavro::fs
