#pragma once

// The two built-in voice-over requests: an OpenAI-compatible "/audio/speech" endpoint and
// ElevenLabs text-to-speech. Each answers the audio bytes as the provider sent them.

#include "ai/transport/client.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::uint64_t kSpeechReplyLimit = 31'457'280;
inline constexpr std::size_t kMaxVoiceIdBytes = 100;

inline constexpr std::string_view kSpeechNoReply = "配音服务连接失败";
inline constexpr std::string_view kElevenLabsVoiceMissing = "请配置 ElevenLabs Voice ID";
inline constexpr std::string_view kElevenLabsVoiceInvalid = "请配置有效的 ElevenLabs Voice ID";

// The voice an OpenAI-compatible endpoint is asked for.
std::string openai_speech_voice(std::string_view voice);

// The "voiceId" text of the model metadata, checked: 1 to 100 ASCII letters, digits, "-", "_".
Result<std::string> elevenlabs_voice_id(const json::Value& model_metadata);

// "<base without a final /v1>/v1/text-to-speech/<voice id>?output_format=mp3_44100_128".
std::string elevenlabs_speech_url(std::string_view base_url, std::string_view voice_id);

// `base_url` is without trailing "/"; the client was built for it.
boost::asio::awaitable<Result<std::string>>
request_openai_speech(AiClient& client, std::string_view base_url, std::string_view api_key,
                      std::string_view model, std::string_view text, std::string_view voice);

boost::asio::awaitable<Result<std::string>>
request_elevenlabs_speech(AiClient& client, std::string_view base_url, std::string_view api_key,
                          std::string_view model, std::string_view text, std::string_view voice_id);

} // namespace kavro::ai
