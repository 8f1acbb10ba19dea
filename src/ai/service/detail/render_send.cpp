#include "ai/service/detail/render_send.hpp"

#include "ai/studio/detail/data_folders.hpp"
#include "ai/studio/detail/project_store.hpp"
#include "shell/commands/blocking_work.hpp"
#include "shell/path_components.hpp"
#include "toolbox/media_push.hpp"

#include <cstdint>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

Result<std::vector<std::uint8_t>> read_render(const stdfs::path& video, std::uintmax_t size) {
  std::ifstream in(video, std::ios::binary);
  std::vector<std::uint8_t> bytes(size);
  if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    return fail(std::string(kRenderReadFailed));
  return bytes;
}

} // namespace

asio::awaitable<Result<std::string>> send_render_to_device(std::string project_id,
                                                           std::string device_id,
                                                           const AiServiceEnvironment& environment,
                                                           toolbox::ToolboxLimits limits) {
  if (!is_uuid_text(project_id))
    co_return fail(std::string(kInvalidProjectId));
  auto root = app_data_root(*environment.root_slot);
  if (!root)
    co_return fail(std::move(root.error()));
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
  if (size == 0 || size > toolbox::kMaxMediaPushBytes)
    co_return fail(std::string(kRenderSizeRefused));
  auto bytes = co_await shell::on_blocking_pool(kRenderReadFailed,
                                                [&] { return read_render(*video, size); });
  if (!bytes)
    co_return fail(std::move(bytes.error()));
  std::string phone_name(kRenderPhoneName);
  co_return co_await toolbox::push_media_to_device_album(
      std::move(device_id), std::move(phone_name), std::move(*bytes), true, limits);
}

} // namespace kavro::ai
