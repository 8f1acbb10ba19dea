/*
 * Pushes a project's finished render to the camera album of a phone connected to this PC by USB.
 * The checks run from the project to the file to the phone, and the first failure is returned
 * before adb is asked to copy anything.
 */
#include "ai/service/detail/render_send.hpp"

#include "ai/studio/detail/data_folders.hpp"
#include "ai/studio/detail/project_store.hpp"
#include "device/album_push.hpp"
#include "device/device_guard.hpp"
#include "device/media_names.hpp"
#include "shell/path_components.hpp"

#include <system_error>
#include <utility>

namespace kavro::ai {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

asio::awaitable<Result<std::string>> send_render_to_device(std::string project_id,
                                                           std::string device_id,
                                                           const AiServiceEnvironment& environment,
                                                           device::ToolboxLimits limits) {
  // The id becomes a folder name below, so it has to be a plain UUID before any path is built from
  // it.
  if (!is_uuid_text(project_id))
    co_return fail(std::string(kInvalidProjectId));
  auto root = app_data_root(*environment.root_slot);
  if (!root)
    co_return fail(std::move(root.error()));
  // The folder is resolved as well as the video, so the prefix test further down compares two real
  // paths; an unresolved folder behind a link would not match its own file.
  const auto folder = shell::canonical_path(*root / kProjectsFolder / project_id / "renders");
  if (!folder)
    co_return fail(std::string(kRenderFolderUnavailable));
  const auto video = shell::canonical_path(*folder / "final.mp4");
  if (!video)
    co_return fail(std::string(kRenderNotMade));
  // A final.mp4 that is a link to a file elsewhere is not this project's render.
  if (!shell::path_starts_with(*video, *folder))
    co_return fail(std::string(kRenderOutsideFolder));
  std::error_code error;
  const std::uintmax_t size = stdfs::file_size(*video, error);
  if (error)
    co_return fail(std::string(kRenderUnreadable));
  // A file of exactly the album limit still passes; one byte more is refused.
  if (size == 0 || size > device::kMaxCameraAlbumBytes)
    co_return fail(std::string(kRenderSizeRefused));
  auto serial = device::local_usb_serial(device_id);
  if (!serial)
    co_return fail(std::move(serial.error()));
  // The phone gets a fixed name, whatever the project, and it goes through the same name check as
  // other media.
  auto album_name = device::check_media_file_name(kRenderPhoneName);
  if (!album_name)
    co_return fail(std::move(album_name.error()));
  // adb reads the render where it lies: nothing of it passes through this process.
  co_return co_await device::push_file_to_camera_album(std::move(*serial), *video,
                                                       std::move(*album_name), limits);
}

} // namespace kavro::ai
