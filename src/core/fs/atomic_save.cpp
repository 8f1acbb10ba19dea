#include "core/fs/atomic_save.hpp"

#include "core/errno_text.hpp"
#include "core/fs/unique_fd.hpp"
#include "core/fs/write_in_place.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kavro::fs {
namespace {

namespace stdfs = std::filesystem;

Result<stdfs::path> canonical_path(const stdfs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved)
    return fail(errno_text(errno));
  return stdfs::path(resolved.get());
}

// Makes the rename itself durable: without a sync of the folder a crash can bring back the old
// directory entry although the call reported success.
bool sync_folder(const stdfs::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

Status write_temporary(const stdfs::path& temporary, std::string_view bytes, bool fixed_name,
                       bool owner_only) {
  const int exclusive = fixed_name ? O_TRUNC : O_EXCL;
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | exclusive | O_CLOEXEC,
                       owner_only ? 0600 : 0666));
  if (!file)
    return fail(errno_text(errno));
  // A reused fixed-name file keeps the mode it was created with.
  if (owner_only && ::fchmod(file.get(), 0600) != 0) {
    ::unlink(temporary.c_str());
    return fail(errno_text(errno));
  }
  Status written = write_all(file.get(), bytes);
  if (written && ::fsync(file.get()) != 0)
    written = fail(errno_text(errno));
  // The close result matters for the temporary file: a failing close may mean lost data.
  if (written && !file.close())
    written = fail(errno_text(errno));
  if (!written) {
    ::unlink(temporary.c_str());
    return fail(std::string(kWriteFailedPrefix) + written.error().message);
  }
  return {};
}

} // namespace

Status save_file_atomically(const stdfs::path& target, std::string_view bytes) {
  return save_file_atomically(target, bytes, AtomicSaveOptions{});
}

Status save_file_atomically(const stdfs::path& target, std::string_view bytes,
                            const AtomicSaveOptions& options) {
  if (!target.has_relative_path() || target.parent_path().empty()) {
    return fail(kInvalidSavePath);
  }
  const stdfs::path parent = target.parent_path();
  std::error_code error;
  stdfs::create_directories(parent, error);
  if (error)
    return fail(error.message());

  const bool fixed_name = options.temporary_name.has_value();
  stdfs::path temporary;
  if (fixed_name) {
    if (options.temporary_name->empty() || options.temporary_name->find('/') != std::string::npos)
      return fail(kInvalidFileName);
    temporary = parent / *options.temporary_name;
  } else {
    const std::string name = text::decode_utf8_lossy(target.filename().native());
    temporary = parent / ("." + name + "." + Uuid::new_v4().to_string() + ".tmp");
  }
  if (auto written = write_temporary(temporary, bytes, fixed_name, options.owner_only); !written)
    return written;

  // From here on the temporary file exists; whatever fails, it goes again.
  auto discard = [&](std::string_view text) {
    ::unlink(temporary.c_str());
    return fail(text);
  };
  const auto canonical_temporary = canonical_path(temporary);
  if (!canonical_temporary)
    return discard(kTemporaryPathUnresolved);
  const auto canonical_parent = canonical_path(parent);
  if (!canonical_parent)
    return discard(kSaveFolderUnresolved);
  if (target.filename().empty())
    return discard(kInvalidFileName);
  const stdfs::path destination = *canonical_parent / target.filename();

  if (::rename(canonical_temporary->c_str(), destination.c_str()) != 0) {
    return discard(kAtomicSaveFailed);
  }
  if (!sync_folder(*canonical_parent))
    return fail(kAtomicSaveFailed);
  return {};
}

} // namespace kavro::fs
