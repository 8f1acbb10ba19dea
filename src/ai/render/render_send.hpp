#pragma once

// Sending a project's render to the album of a phone on this PC's USB: the file is found by the
// project id alone (`renders/final.mp4`, which must really lie in that project's render folder),
// opened once off the runtime's threads, checked as opened (place, kind, the phone transfer
// limit) and pushed from that descriptor by the camera album upload under a fixed name, so that
// a file put at the path meanwhile is never what the phone gets. No project document is read.

#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"
#include "device/device_adb.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kRenderFolderUnavailable = "作品渲染目录不可用";
inline constexpr std::string_view kRenderNotMade = "请先完成本地视频合成";
inline constexpr std::string_view kRenderOutsideFolder = "视频路径超出作品渲染目录";
inline constexpr std::string_view kRenderUnreadable = "无法读取已渲染视频";
inline constexpr std::string_view kRenderSizeRefused = "视频文件为空或超过 512 MB 手机发送限制";
inline constexpr std::string_view kRenderReadFailed = "读取视频文件失败";
inline constexpr std::string_view kRenderPhoneName = "Kavro-Creation.mp4";

// The path of the stored file on the phone, or the first failure's text.
boost::asio::awaitable<Result<std::string>>
send_render_to_device(std::string project_id, std::string device_id,
                      const AiServiceEnvironment& environment, device::DeviceAdbLimits limits = {});

} // namespace kavro::ai
