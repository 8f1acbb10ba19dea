/*
 * Saves bytes from the toolbox as a file, either in the downloads folder or in a folder the caller
 * names. Both routes reduce the given name to its last component and check size, extension and
 * type before writing. They differ on names: the downloads route uses the name as it is, while the
 * directory route looks for a free numbered one and creates it exclusively. The two coroutines
 * only move this blocking work off the event loop.
 */
#include "toolbox/detail/tool_files.hpp"

#include "core/async/runtime.hpp"
#include "core/errno_text.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/path_from_text.hpp"
#include "core/fs/write_in_place.hpp"
#include "core/text/ascii.hpp"
#include "core/text/byte_text.hpp"
#include "core/text/utf8.hpp"
#include "platform/downloads_folder.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kavro::toolbox {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

struct Checked {
  std::string name;
  std::string extension; // lowered
};

// The steps both commands share, in their order: size, name, extension, accepted type.
Result<Checked> check_tool_file(const std::string& file_name,
                                const std::vector<std::uint8_t>& bytes,
                                std::initializer_list<std::string_view> types,
                                std::string_view refused_type) {
  if (auto sized = check_tool_file_size(bytes.size()); !sized)
    return fail(std::move(sized.error()));
  auto name = tool_file_name(file_name);
  if (!name)
    return fail(kInvalidFileName);
  auto extension = file_name_extension(*name);
  if (!extension)
    return fail(kMissingExtension);
  std::string lowered = ascii_lowered(*extension);
  // `lowered` is compared, so the accepted types must be listed in lower case.
  if (std::find(types.begin(), types.end(), lowered) == types.end())
    return fail(refused_type);
  return Checked{std::move(*name), std::move(lowered)};
}

// Bytes that are not valid UTF-8 are replaced, so the result is text to show and may not reopen
// the file.
std::string path_text(const stdfs::path& path) {
  return text::decode_utf8_lossy(path.native());
}

} // namespace

bool name_taken(const stdfs::path& path) {
  // symlink_status does not follow links, so a dangling link counts as taken. A failed lookup
  // counts as free and leaves the decision to the exclusive open.
  std::error_code error;
  const stdfs::file_type type = stdfs::symlink_status(path, error).type();
  return !error && type != stdfs::file_type::not_found;
}

Status check_tool_file_size(std::uint64_t size) {
  if (size < 1 || size > kMaxToolFileBytes)
    return fail(kToolFileSize);
  return {};
}

std::optional<std::string> tool_file_name(std::string_view name) {
  // Trailing separators go first, so "shots/a.png/" still gives "a.png" and not an empty last
  // component.
  while (!name.empty() && (name.back() == '/' || name.back() == '\\'))
    name.remove_suffix(1);
  const auto separator = name.find_last_of("/\\");
  const auto last = separator == std::string_view::npos ? name : name.substr(separator + 1);
  if (!fs::is_single_file_name(last) || last.size() > kMaxToolFileNameBytes ||
      !text::is_valid_utf8(last)) {
    return std::nullopt;
  }
  // Refuses a drive prefix such as "c:a.png", which contains no separator and would survive the
  // split above.
  const bool drive = last.size() >= 2 && last[1] == ':' &&
                     ((last[0] >= 'a' && last[0] <= 'z') || (last[0] >= 'A' && last[0] <= 'Z'));
  if (drive)
    return std::nullopt;
  return std::string(last);
}

// The last dot counts: "a.tar.gz" gives "gz", ".png" gives none. "a." gives an empty extension,
// which is then refused as a type, not as missing.
std::optional<std::string> file_name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// `downloads` arrives as a Result so that a bad file is reported ahead of an unavailable folder.
Result<std::string> save_tool_file_into(const Result<stdfs::path>& downloads,
                                        const std::string& file_name,
                                        const std::vector<std::uint8_t>& bytes) {
  auto checked = check_tool_file(file_name, bytes, {"png", "mp4", "webm"}, kDownloadTypes);
  if (!checked)
    return fail(std::move(checked.error()));
  if (!downloads)
    return fail(downloads.error());
  std::error_code error;
  // An existing folder is not an error for create_directories.
  stdfs::create_directories(*downloads, error);
  if (error)
    return fail(error.message());
  const stdfs::path target = *downloads / checked->name;
  if (auto written = fs::write_file_in_place(target, text::as_text(bytes)); !written)
    return fail("保存文件失败: " + written.error().message);
  return path_text(target);
}

asio::awaitable<Result<std::string>> save_tool_file(std::string file_name,
                                                    std::vector<std::uint8_t> bytes) {
  co_return co_await async::run_blocking(
      [&] { return save_tool_file_into(platform::downloads_folder(), file_name, bytes); });
}

Result<std::string> save_into_directory(const stdfs::path& folder, const std::string& file_name,
                                        const std::vector<std::uint8_t>& bytes) {
  // check_tool_file repeats this test; doing it here as well puts a size error ahead of a folder
  // error.
  if (auto sized = check_tool_file_size(bytes.size()); !sized)
    return fail(std::move(sized.error()));
  std::error_code error;
  if (!folder.is_absolute() || !stdfs::is_directory(folder, error))
    return fail(kInvalidSaveFolder);
  auto checked = check_tool_file(file_name, bytes, {"png", "mp4"}, kFolderTypes);
  if (!checked)
    return fail(std::move(checked.error()));

  // The checked name has a dot after its first character, so `rfind` succeeds. If "Shot.PNG" is
  // taken, the next candidate is "Shot_1.png": the first try keeps the given case, numbered ones
  // use the lowered extension.
  const std::string stem = checked->name.substr(0, checked->name.rfind('.'));
  stdfs::path candidate = folder / checked->name;
  // Bounded, so that a name that stays taken however it is numbered ends the command with the
  // creation's failure instead of holding a thread for ever.
  for (int n = 1; n <= kMaxNumberedToolFiles && name_taken(candidate); ++n)
    candidate = folder / (stem + "_" + std::to_string(n) + "." + checked->extension);
  // O_EXCL closes the gap after name_taken: if something else takes the name in between, creation
  // fails and nothing is overwritten.
  fs::UniqueFd file = fs::open_file(candidate, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!file)
    return fail("创建文件失败: " + errno_text());
  if (Status written = fs::write_all(file.get(), text::as_text(bytes)); !written)
    return fail("写入文件失败: " + written.error().message);
  // Written data may still sit in the system's cache; fsync brings out a late storage error before
  // success is reported.
  if (::fsync(file.get()) != 0)
    return fail("提交文件失败: " + errno_text());
  file.reset();
  struct stat status {};
  // Looks the file up by path after closing it, so success means that the returned path leads to a
  // file with content.
  if (::stat(candidate.c_str(), &status) != 0)
    return fail(errno_text());
  if (status.st_size == 0)
    return fail(kSavedEmpty);
  return path_text(candidate);
}

asio::awaitable<Result<std::string>> save_tool_file_to_directory(stdfs::path directory,
                                                                 std::string file_name,
                                                                 std::vector<std::uint8_t> bytes) {
  // The lambda borrows the parameters from this coroutine's frame, which stays alive while it is
  // suspended here, so the bytes are not copied.
  co_return co_await async::run_blocking(
      [&] { return save_into_directory(directory, file_name, bytes); });
}

} // namespace kavro::toolbox
