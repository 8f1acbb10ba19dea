/*
 * Finds the packaged server file on this machine and checks that the tool files exist before a
 * start. process_server_file_search gathers the folders to look in, and
 * packaged_scrcpy_server_path tries them in order, so the search rules can be run on given folders
 * too. Nothing is remembered between calls: each one looks at the disk again.
 */
#include "mirror/server_file.hpp"

#include "core/async/runtime.hpp"
#include "shell/build_settings.hpp"
#include "shell/runtime_root.hpp"

#include <system_error>

namespace kavro::mirror {

namespace stdfs = std::filesystem;

bool is_existing_file(const stdfs::path& path) {
  std::error_code error;
  // With the error code overload a missing or unreadable path gives false instead of an exception.
  return stdfs::is_regular_file(path, error);
}

boost::asio::awaitable<ScrcpyResult<void>> check_tool_files(stdfs::path adb_path,
                                                            stdfs::path server_path) {
  // Capturing by reference works because the coroutine keeps both paths in its frame until the
  // awaited check has ended.
  co_return co_await async::run_blocking([&]() -> ScrcpyResult<void> {
    if (!is_existing_file(adb_path))
      return fail(ScrcpyError::adb_missing());
    if (!is_existing_file(server_path))
      return fail(ScrcpyError::server_missing());
    return {};
  });
}

ServerFileSearch process_server_file_search() {
  ServerFileSearch search{.resource_folder = fail(kServerFileMissing),
                          .development_checkout = std::nullopt};
  if (auto executable = shell::current_executable_path();
      executable && executable->has_parent_path()) {
    search.resource_folder = executable->parent_path();
  }
  if (shell::build_settings::development_build)
    search.development_checkout = stdfs::path(shell::build_settings::development_checkout);
  return search;
}

Result<stdfs::path> packaged_scrcpy_server_path(const ServerFileSearch& search) {
  if (!search.resource_folder)
    return fail(kServerFileMissing);
  const stdfs::path beside = *search.resource_folder / kPackagedServerFile;
  if (is_existing_file(beside))
    return beside;
  if (search.development_checkout) {
    const stdfs::path in_checkout = *search.development_checkout / kPackagedServerFile;
    if (is_existing_file(in_checkout))
      return in_checkout;
  }
  return fail(kServerFileMissing);
}

Result<stdfs::path> packaged_scrcpy_server_path() {
  return packaged_scrcpy_server_path(process_server_file_search());
}

} // namespace kavro::mirror
