/*
 * Browses folders on a local phone, describes single files and fetches small pictures for preview.
 * Each operation checks the path before it opens the device, then turns the output of ls or stat
 * into entries or a size. A preview goes further: the size from stat bounds the transfer
 * beforehand and proves it complete afterwards, with a staging file in between that is removed
 * once the pull has been tried.
 */
#include "toolbox/detail/device_files.hpp"

#include "core/async/runtime.hpp"
#include "core/text/decimal.hpp"
#include "core/text/output_text.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"
#include "device/device_guard.hpp"
#include "device/staging_file.hpp"

#include <algorithm>
#include <limits>
#include <locale>

namespace kavro::toolbox {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr std::string_view kPreviewExtensions[] = {"jpg", "jpeg", "png", "webp"};
constexpr std::string_view kVideoExtensions[] = {"mp4", "mkv", "mov", "avi", "webm"};

template <std::size_t N>
bool one_of(const std::string& value, const std::string_view (&choices)[N]) {
  return std::find(std::begin(choices), std::end(choices), value) != std::end(choices);
}

// Lower-cased for comparison only: every scalar the UTF-8 locale knows a lower case of.
std::string lowered_for_sort(std::string_view name) {
  // The locale is built once, on first use, and shared by later calls. If the system lacks
  // C.UTF-8, the classic locale takes its place and sorting still works, with less case folding.
  static const std::locale locale = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
      return std::locale::classic();
    }
  }();
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(locale);
  std::string out;
  out.reserve(name.size());
  for (std::size_t position = 0; position < name.size();) {
    const auto decoded = text::decode_scalar(name, position);
    char32_t scalar = decoded.scalar;
    if (decoded.valid)
      scalar = static_cast<char32_t>(ctype.tolower(static_cast<wchar_t>(scalar)));
    text::append_utf8(out, scalar);
    position += decoded.length;
  }
  return out;
}

// The path is quoted because adb hands these words to the phone's shell, where a space or '$' in a
// file name would otherwise be interpreted.
std::vector<std::string> size_query(const std::string& path) {
  return {"shell", "stat", "-c", "%s", device::shell_quoted(path)};
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/'))
    text.remove_suffix(1);
  return text;
}

} // namespace

std::vector<DeviceFileEntry> parse_folder_listing(std::string_view output,
                                                  std::string_view folder) {
  // Dropping the trailing slashes avoids doubled ones in the joined paths: both "/sdcard" and
  // "/sdcard/" give "/sdcard/DCIM", and the root "/" becomes an empty base that gives "/DCIM".
  const std::string base(without_trailing_slashes(folder));
  std::vector<DeviceFileEntry> entries;
  for (const auto line : text::output_lines(output)) {
    const auto trimmed = text::trim(line);
    // The closing slash that ls -p adds marks a folder, so it is cut from the name but read from
    // the trimmed line below: "DCIM/" becomes the folder "DCIM".
    const auto name = without_trailing_slashes(trimmed);
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\\r\n") != std::string_view::npos) {
      continue;
    }
    entries.push_back({std::string(name), base + "/" + std::string(name), trimmed.ends_with('/')});
  }
  std::vector<std::pair<std::string, DeviceFileEntry>> keyed;
  keyed.reserve(entries.size());
  // Each key is computed once here rather than in every comparison. Reading entry.name beside the
  // move is sound, because the key is finished before the pair's constructor takes the entry.
  for (auto& entry : entries)
    keyed.emplace_back(lowered_for_sort(entry.name), std::move(entry));
  // Folders come before files, each group by lowered name. Names with equal keys, such as "A.txt"
  // and "a.txt", keep the order of the listing.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.isDirectory != b.second.isDirectory)
      return a.second.isDirectory;
    return a.first < b.first;
  });
  std::vector<DeviceFileEntry> sorted;
  sorted.reserve(keyed.size());
  for (auto& item : keyed)
    sorted.push_back(std::move(item.second));
  return sorted;
}

// The result is lower-cased and has no dot: "/sdcard/a.tar.GZ" gives "gz". A name whose only dot
// comes first, such as ".nomedia", has no extension, while "a." has an empty one.
std::optional<std::string> device_file_extension(std::string_view path) {
  const auto separator = path.find_last_of("/\\");
  const auto name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..")
    return std::nullopt;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

// Expects an extension already lowered by device_file_extension, since the comparison is exact.
std::string_view device_file_kind(const std::optional<std::string>& extension) {
  if (extension && one_of(*extension, kPreviewExtensions))
    return "图片";
  if (extension && one_of(*extension, kVideoExtensions))
    return "视频";
  return "普通文件";
}

std::optional<std::uint64_t> parse_device_size(std::string_view output) {
  return text::parse_decimal_u64(text::trim(output));
}

asio::awaitable<Result<std::vector<DeviceFileEntry>>>
list_local_device_files(device::LocalDevices devices, std::string device_id, std::string path,
                        device::DeviceAdbLimits limits) {
  if (!device::is_safe_device_path(path))
    co_return fail(kInvalidDeviceFilePath);
  auto device = device::open_local_device(devices, device_id, limits);
  if (!device)
    co_return fail(std::move(device.error()));
  // The options give one name per line, include hidden entries without "." and "..", and put a
  // slash after folders, which is the form parse_folder_listing reads.
  std::vector<std::string> args{"shell", "ls", "-1Ap", device::shell_quoted(path)};
  auto output = co_await device::run_on_device(*device, std::move(args), kListFolderFailed);
  if (!output)
    co_return fail(std::move(output.error()));
  co_return parse_folder_listing(*output, path);
}

asio::awaitable<Result<DeviceFileInfo>>
query_local_device_file_info(device::LocalDevices devices, std::string device_id, std::string path,
                             device::DeviceAdbLimits limits) {
  if (!device::is_safe_device_path(path))
    co_return fail(kInvalidDeviceFilePath);
  auto device = device::open_local_device(devices, device_id, limits);
  if (!device)
    co_return fail(std::move(device.error()));
  auto output = co_await device::run_on_device(*device, size_query(path), kFileInfoFailed);
  if (!output)
    co_return fail(std::move(output.error()));
  const auto size = parse_device_size(*output);
  if (!size)
    co_return fail(kInvalidFileSize);
  const auto slash = path.rfind('/');
  // The extension and the name are taken from the path before it is moved into the result further
  // down.
  auto extension = device_file_extension(path);
  DeviceFileInfo info;
  info.name = path.substr(slash + 1);
  info.size = *size;
  info.kind = std::string(device_file_kind(extension));
  // A missing extension and an empty one look alike to the caller: both become an empty string.
  info.extension = extension.value_or(std::string());
  info.path = std::move(path);
  co_return info;
}

asio::awaitable<Result<std::vector<std::uint8_t>>>
read_local_device_image(device::LocalDevices devices, std::string device_id, std::string path,
                        device::DeviceAdbLimits limits) {
  if (!device::is_safe_device_path(path))
    co_return fail(kInvalidDeviceImagePath);
  // The name alone decides this, so an unsupported file costs no adb call.
  const auto extension = device_file_extension(path);
  if (!extension || !one_of(*extension, kPreviewExtensions))
    co_return fail(kNotPreviewable);
  auto device = device::open_local_device(devices, device_id, limits);
  if (!device)
    co_return fail(std::move(device.error()));
  auto output = co_await device::run_on_device(*device, size_query(path), kImageSizeFailed);
  if (!output)
    co_return fail(std::move(output.error()));
  const auto size = parse_device_size(*output);
  if (!size)
    co_return fail(kInvalidImageSize);
  // Checked before the pull, so that an oversized file is never transferred and an empty one is
  // refused early.
  if (*size < 1 || *size > kMaxPreviewBytes)
    co_return fail(kImageOutOfBounds);

  auto root = devices.runtime_root();
  if (!root)
    co_return fail(std::move(root.error()));
  const stdfs::path folder = *root / kPreviewFolder;
  // A fresh UUID keeps simultaneous previews from sharing a file, and the phone's own file name
  // never becomes part of a local path.
  const std::string name = Uuid::new_v4().to_string() + "." + *extension;
  // Created before the pull: adb refuses to pull a phone folder onto an existing file, so a
  // folder named like a picture never turns into a folder tree here.
  auto staged =
      co_await async::run_blocking([&] { return device::StagingFile::create(folder, name); });
  if (!staged)
    co_return fail(std::string(kPreviewCacheFailed) + ": " + staged.error().message);
  if (!text::is_valid_utf8(staged->path().native()))
    co_return fail(kPreviewPathNotUtf8);

  // Unlike in the stat call, the path stays unquoted: pull does not go through the phone's shell,
  // so quotes would count as part of the name.
  std::vector<std::string> pull_args{"pull", path, staged->path().native()};
  auto pulled = co_await device::run_on_device(*device, std::move(pull_args), kImagePullFailed);
  Result<std::vector<std::uint8_t>> result = fail(kImageIncomplete);
  // A failed pull is stored and not returned at once, so that control still reaches the removal
  // below.
  if (!pulled) {
    result = fail(std::move(pulled.error()));
  } else {
    const std::uint64_t expected = *size;
    result = co_await async::run_blocking([&]() -> Result<std::vector<std::uint8_t>> {
      // Anything but the regular file created above (a folder, a link) is not the picture.
      if (!staged->is_regular_file())
        return fail(kImageIncomplete);
      auto content = staged->read();
      if (!content)
        return fail(std::string(kPreviewReadFailed) + ": " + content.error().message);
      // The size must equal the one stat gave earlier, so a cut-off transfer or a file that
      // changed size in between is rejected.
      if (content->empty() || content->size() != expected)
        return fail(kImageIncomplete);
      return content;
    });
  }
  // Runs after a failed pull or read as well as after success. The bytes are already in memory, so
  // the result does not depend on the file.
  co_await async::run_blocking([&] { staged->remove(); });
  co_return result;
}

} // namespace kavro::toolbox
