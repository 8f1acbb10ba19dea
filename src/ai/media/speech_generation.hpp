#pragma once

// One new voice-over for one scene: inputs checked before anything is read, the connection
// resolved and checked for speech, the audio requested in the connection's dialect, written as a
// new ".mp3" under "assets/audio", measured with the packaged ffprobe (at most five minutes of
// decodable audio), recorded as the scene's newest audio revision under the project's save lock
// (the scene lengthened to the voice-over when it is shorter) and handed to the asset library.

#include "ai/media/generation_settings.hpp"
#include "ai/records/asset_revision.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kSpeechInputInvalid = "配音文本为空或超过服务商 4096 字符限制";
inline constexpr std::string_view kSpeechNotDeclared = "此服务未声明支持配音";
inline constexpr std::string_view kSpeechModelRequired = "请填写语音模型 ID";
inline constexpr std::string_view kSpeechBaseUrlInvalid = "配音API地址无效";
inline constexpr std::string_view kSpeechEmptyAudio = "配音服务返回空音频";
inline constexpr std::string_view kSpeechProbeBroke = "配音时长验证失败";

inline constexpr std::size_t kMaxSpeechCharacters = 4096;
inline constexpr std::string_view kAudioFolder = "assets/audio";

// Runs inside the caller's task. Its waiting points are the client, the request and the probe;
// from the probe's answer on it ends without another, so an abort either leaves the scene as it
// was (the stored file unreferenced) or comes too late to matter.
boost::asio::awaitable<Result<AssetRevision>>
generate_scene_speech(std::string job_id, std::string project_id, std::string scene_id,
                      std::string provider_id, std::string text, std::string voice,
                      AiServiceEnvironment environment, MediaGenerationSettings settings = {});

} // namespace kavro::ai
