/*
 * Answers from fixed tables which capabilities a protocol id has, and turns the spellings of model
 * lists into capability names. The lookups are linear scans that compare exact bytes, and a miss
 * gives an empty result instead of an error. Since protocol_serves searches what
 * protocol_capabilities returns, an unknown protocol serves nothing.
 */
#include "ai/transport/provider_protocols.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kavro::ai {

namespace {

// The rows below hold spans into these arrays, and protocol_capabilities hands the spans out, so
// the arrays need static storage. They share the order text, image, video, tts.
constexpr std::array<std::string_view, 1> text_only{"text"};
constexpr std::array<std::string_view, 4> every_capability{"text", "image", "video", "tts"};
constexpr std::array<std::string_view, 3> text_image_tts{"text", "image", "tts"};
constexpr std::array<std::string_view, 3> text_image_video{"text", "image", "video"};
constexpr std::array<std::string_view, 1> image_only{"image"};
constexpr std::array<std::string_view, 3> image_video_tts{"image", "video", "tts"};
constexpr std::array<std::string_view, 1> tts_only{"tts"};
constexpr std::array<std::string_view, 1> video_only{"video"};

struct CapabilityRow {
  std::string_view id;
  std::span<const std::string_view> capabilities;
};

// The first row with a matching id wins, so a second row for the same id would have no effect.
constexpr CapabilityRow capability_rows[] = {
    {"OPENAI_CHAT_COMPLETIONS", text_only},
    {"OPENAI_RESPONSES", text_only},
    {"ANTHROPIC_MESSAGES", text_only},
    {"GEMINI_GENERATE_CONTENT", text_only},
    {"GEMINI_STREAM_GENERATE_CONTENT", text_only},
    {"OLLAMA_NATIVE", text_only},
    {"DASHSCOPE_NATIVE", text_only},
    {"GENERIC_OPENAI_COMPATIBLE", text_only},
    {"GENERIC_ANTHROPIC_COMPATIBLE", text_only},
    {"GENERIC_GEMINI_COMPATIBLE", text_only},
    {"anthropic", text_only},
    {"CUSTOM_HTTP_JSON", every_capability},
    {"openai-compatible", text_image_tts},
    {"ark", text_image_video},
    {"gemini", text_image_video},
    {"gemini-image", image_only},
    {"cloudflare-image", image_only},
    {"generic-image", image_only},
    {"generic-media", image_video_tts},
    {"elevenlabs", tts_only},
    {"ark-video", video_only},
    {"wan-video", video_only},
    {"luma-video", video_only},
    {"openai-video", video_only},
    {"runway-video", video_only},
    {"minimax-video", video_only},
    {"generic-video", video_only},
    {"google-veo", video_only},
    {"google-omni", video_only},
    {"fal-kling", video_only},
    {"kling-compatible", video_only},
};

// The right-hand names are those of the capability arrays, so a normalised name can go straight to
// protocol_serves. Case counts: "IMAGE" and "Text" match no row.
constexpr std::pair<std::string_view, std::string_view> capability_spellings[] = {
    {"text", "text"},   {"TEXT", "text"},
    {"tts", "tts"},     {"TTS", "tts"},
    {"image", "image"}, {"IMAGE_GENERATION", "image"},
    {"video", "video"}, {"VIDEO_GENERATION", "video"},
};

} // namespace

std::span<const std::string_view> protocol_capabilities(std::string_view protocol) {
  for (const CapabilityRow& row : capability_rows) {
    if (row.id == protocol)
      return row.capabilities;
  }
  return {};
}

// Expects a normalised name: for "elevenlabs", "tts" is served but "TTS" is not.
bool protocol_serves(std::string_view protocol, std::string_view capability) {
  const auto capabilities = protocol_capabilities(protocol);
  return std::ranges::find(capabilities, capability) != capabilities.end();
}

std::optional<std::string> normalize_capability_name(std::string_view text) {
  for (const auto& [spelling, capability] : capability_spellings) {
    if (spelling == text)
      return std::string(capability);
  }
  return std::nullopt;
}

} // namespace kavro::ai
