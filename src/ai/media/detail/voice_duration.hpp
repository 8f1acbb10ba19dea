#pragma once

// The length of a generated voice-over, read with the packaged ffprobe once the file is saved.

#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kMediaEngineUnavailable = "本地媒体引擎不可用";
inline constexpr std::string_view kVoiceDurationUnverified = "无法验证配音时长";
inline constexpr std::string_view kProviderAudioInvalid = "服务商未返回有效音频";
inline constexpr std::string_view kVoiceDurationInfoInvalid = "音频时长信息无效";
inline constexpr std::string_view kVoiceWithoutAudioStream = "配音没有可解码音频流";
inline constexpr std::string_view kVoiceDurationOutOfRange = "配音时长无效或超过五分钟";

struct VoiceProbeOptions {
  // The FFmpeg whose folder holds ffprobe; none when there is no packaged one.
  std::optional<std::filesystem::path> ffmpeg;
  // A probe that hangs is killed with its group past this and counts as not run.
  std::chrono::milliseconds limit = std::chrono::seconds(60);
};

// The packaged FFmpeg (`shell::packaged_ffmpeg_path`) and the 60-second limit.
VoiceProbeOptions default_voice_probe_options();

// Whole seconds (1 to 300), rounded up. An abort of the awaiting task kills ffprobe.
boost::asio::awaitable<Result<std::uint32_t>> probe_voice_duration(std::filesystem::path audio,
                                                                   VoiceProbeOptions options);

} // namespace kavro::ai
