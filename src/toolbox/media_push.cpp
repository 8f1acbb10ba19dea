/*
 * Checks a media file sent as bytes, stages it on disk and hands the staged path to the camera
 * album push. The device, size and name checks come before any disk work, so a refused file leaves
 * nothing behind. File operations go through run_blocking, away from the coroutine's own thread,
 * and the staged copy is removed whether writing and pushing succeed or not.
 */
#include "toolbox/media_push.hpp"

#include "core/async/runtime.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"
#include "device/device_guard.hpp"
#include "device/media_names.hpp"
#include "device/staging_file.hpp"
#include "toolbox/detail/tool_files.hpp"

#include <array>

namespace kavro::toolbox {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// Kept in lower case because the extension is lowered before the search: "Photo.JPG" is found as
// "jpg", while the returned name keeps its capitals.
constexpr std::array<std::string_view, 6> kAlbumExtensions = {"jpg",  "jpeg", "png",
                                                              "webp", "mp4",  "mov"};

} // namespace

// Both ways of getting the name end in the same extension check, so a returned name always has an
// extension from the list; the push relies on this.
Result<std::string> album_file_name(std::string_view file_name, bool safe_media_name) {
  std::string name;
  if (safe_media_name) {
    auto safe = device::check_media_file_name(file_name);
    if (!safe)
      return fail(std::move(safe.error()));
    name = std::move(*safe);
  } else {
    auto last = tool_file_name(file_name);
    if (!last)
      return fail(kInvalidFileName);
    name = std::move(*last);
  }
  const auto extension = file_name_extension(name);
  // A lone leading dot does not count: ".png" is refused here, while "clip.old.mp4" yields "mp4".
  if (!extension)
    return fail(kMissingExtension);
  const auto lowered = ascii_lowered(*extension);
  if (std::find(kAlbumExtensions.begin(), kAlbumExtensions.end(), lowered) ==
      kAlbumExtensions.end()) {
    return fail(device::kUnsupportedMedia);
  }
  return name;
}

Status check_media_push_size(std::uint64_t size) {
  if (size < 1 || size > kMaxMediaPushBytes)
    return fail(kMediaSize);
  return {};
}

asio::awaitable<Result<std::string>>
push_media_to_device_album(device::LocalDevices devices, std::string device_id,
                           std::string file_name, std::vector<std::uint8_t> bytes,
                           bool safe_media_name, device::DeviceAdbLimits limits) {
  auto serial = device::local_usb_serial(devices, device_id);
  if (!serial)
    co_return fail(std::move(serial.error()));
  if (auto sized = check_media_push_size(bytes.size()); !sized)
    co_return fail(std::move(sized.error()));
  auto name = album_file_name(file_name, safe_media_name);
  if (!name)
    co_return fail(std::move(name.error()));
  // The optional holds a value here, since album_file_name refuses a name without an extension.
  const std::string extension = ascii_lowered(*file_name_extension(*name));

  auto root = devices.runtime_root();
  if (!root)
    co_return fail(std::move(root.error()));
  const stdfs::path folder = *root / kUploadsFolder;
  // A fresh UUID keeps two pushes of the same file name apart in the shared folder. Only the
  // extension is carried over; the album name is passed to the push separately.
  const std::string copy_name = Uuid::new_v4().to_string() + "." + extension;
  // The copy is created new and private, and goes on every way out of this call.
  auto copy =
      co_await async::run_blocking([&] { return device::StagingFile::create(folder, copy_name); });
  if (!copy)
    co_return fail(std::string(kUploadCacheFailed) + ": " + copy.error().message);
  // A view into `bytes`, so `bytes` must stay unchanged until the write has been awaited.
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto written = co_await async::run_blocking([&] { return copy->write(content); });
  // A placeholder: both branches below overwrite it.
  Result<std::string> result = fail(std::string());
  if (!written) {
    result = fail(std::string(kUploadWriteFailed) + ": " + written.error().message);
  } else {
    // From here on `content` must not be read; the push takes the data from the staged file.
    bytes = {};
    result = co_await device::push_file_to_camera_album(devices.adb(), std::move(*serial),
                                                        copy->path(), std::move(*name), limits);
  }
  // The result is held back until this point so that the file outlives the push that reads it.
  co_await async::run_blocking([&] { copy->remove(); });
  co_return result;
}

asio::awaitable<Result<std::string>>
upload_media_to_device(device::LocalDevices devices, std::string device_id, std::string file_name,
                       std::vector<std::uint8_t> bytes, std::optional<bool> safe_media_name,
                       device::DeviceAdbLimits limits) {
  // A missing flag counts as false, which keeps the last component of the file name as it is.
  auto pushed = co_await push_media_to_device_album(std::move(devices), std::move(device_id),
                                                    std::move(file_name), std::move(bytes),
                                                    safe_media_name.value_or(false), limits);
  co_return pushed;
}

} // namespace kavro::toolbox
