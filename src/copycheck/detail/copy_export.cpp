#include "copycheck/detail/copy_export.hpp"

#include "core/fs/open_file.hpp"
#include "core/fs/write_in_place.hpp"
#include "shell/path_components.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace kavro::copycheck {

Result<std::string> export_copy_text(const CopyExport& request,
                                     const CopyExportSettings& settings) {
  if ((request.format != "md" && request.format != "txt") ||
      request.text.size() > kMaxExportBytes) {
    return fail(kExportInvalid);
  }
  const auto folder = shell::validate_save_folder(request.folder, *settings.path_policy);
  if (!folder)
    return fail(folder.error());
  const auto target = shell::unique_file_path(*folder, request.title, request.format);
  if (!target)
    return fail(target.error());
  if (settings.before_create)
    settings.before_create(*target);

  // The name was only free when it was chosen: exclusive creation refuses one that appeared
  // since, and a link planted there is not followed. The mode is left to the umask.
  const fs::UniqueFd fd = fs::open_file(*target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd)
    return fail(kExportNotCreated);
  // A write that accepts nothing counts as failed, so a full disk cannot loop forever.
  if (!fs::write_all(fd.get(), request.text))
    return fail(kExportNotWritten);
  if (::fsync(fd.get()) != 0)
    return fail(kExportNotFlushed);
  return shell::path_text(*target);
}

} // namespace kavro::copycheck
