#include "ai/render/render_send.hpp"

#include "ai/studio/data_folders.hpp"
#include "ai/studio/project_store.hpp"
#include "core/fs/open_file.hpp"
#include "device/album_push.hpp"
#include "device/device_guard.hpp"
#include "device/media_names.hpp"
#include "shell/commands/blocking_work.hpp"
#include "shell/path_components.hpp"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <utility>

namespace kavro::ai {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {

// A render that exists but cannot be opened, told apart as the checks before the read would.
Error unopened_render(const stdfs::path& video) {
  std::error_code error;
  const std::uintmax_t size = stdfs::file_size(video, error);
  if (error)
    return Error(std::string(kRenderUnreadable));
  if (size == 0 || size > device::kMaxCameraAlbumBytes)
    return Error(std::string(kRenderSizeRefused));
  return Error(std::string(kRenderReadFailed));
}

// The project's render, opened once and checked as opened: what adb later reads is this very
// file, whatever is put at its path meanwhile. Blocks on the file system.
Result<fs::UniqueFd> open_checked_render(const stdfs::path& root, const std::string& project_id) {
  const auto folder = shell::canonical_path(root / kProjectsFolder / project_id / "renders");
  if (!folder)
    return fail(kRenderFolderUnavailable);
  const auto video = shell::canonical_path(*folder / "final.mp4");
  if (!video)
    return fail(kRenderNotMade);
  // A final.mp4 that is a link to a file elsewhere is not this project's render.
  if (!shell::path_starts_with(*video, *folder))
    return fail(kRenderOutsideFolder);
  // Not following a link put in its place since, and not waiting on a FIFO put there.
  fs::UniqueFd file = fs::open_file(*video, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!file)
    return std::unexpected(unopened_render(*video));
  // The path the open really reached: a folder of the path swapped for a link after the check
  // above leads elsewhere.
  std::error_code error;
  const stdfs::path opened =
      stdfs::read_symlink("/proc/self/fd/" + std::to_string(file.get()), error);
  if (error || !shell::path_starts_with(opened, *folder))
    return fail(kRenderOutsideFolder);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return fail(kRenderUnreadable);
  if (info.st_size <= 0 || static_cast<std::uint64_t>(info.st_size) > device::kMaxCameraAlbumBytes)
    return fail(kRenderSizeRefused);
  return file;
}

} // namespace

asio::awaitable<Result<std::string>> send_render_to_device(std::string project_id,
                                                           std::string device_id,
                                                           const AiServiceEnvironment& environment,
                                                           device::DeviceAdbLimits limits) {
  if (!is_uuid_text(project_id))
    co_return fail(kInvalidProjectId);
  auto root = app_data_root(*environment.root_slot);
  if (!root)
    co_return fail(std::move(root.error()));
  auto render = co_await shell::on_blocking_pool(
      kRenderReadFailed, [&root, &project_id] { return open_checked_render(*root, project_id); });
  if (!render)
    co_return fail(std::move(render.error()));
  auto serial = device::local_usb_serial(environment.local_devices, device_id);
  if (!serial)
    co_return fail(std::move(serial.error()));
  auto album_name = device::check_media_file_name(kRenderPhoneName);
  if (!album_name)
    co_return fail(std::move(album_name.error()));
  // adb reads the opened render itself: nothing of it passes through this process.
  co_return co_await device::push_descriptor_to_camera_album(environment.local_devices.adb(),
                                                             std::move(*serial), render->get(),
                                                             std::move(*album_name), limits);
}

} // namespace kavro::ai
