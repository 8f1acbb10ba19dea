#pragma once

// The FFmpeg argument lists of a storyboard render, built from settled inputs (canonical paths,
// frame size, whole-second lengths); nothing here touches a file.

#include "ai/records/project_settings.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavro::ai {

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// A 32-bit float in the shortest fixed form that reads back to the same value: 7.2, 28, 0.015.
std::string decimal_text(float value);

// What one scene clip is made of.
struct SceneClipInput {
  FrameSize frame;
  std::uint32_t seconds = 1;
  bool is_video = false;
  std::filesystem::path visual;
  std::optional<std::filesystem::path> voice_over;
  std::filesystem::path clip;
};

std::vector<std::string> scene_clip_arguments(const SceneClipInput& input);

// The music settings of the final pass, checked finite and the file resolved.
struct FinalMusic {
  std::filesystem::path file;
  MusicSettings settings;
};

std::string build_music_mix_filter(std::uint32_t total_seconds, const MusicSettings& music);

// The subtitles filter for captions.srt in the working folder of the final pass, drawn with the
// packaged font from the "fonts" folder beside it.
std::string subtitles_filter(const SubtitleSettings& settings, std::uint32_t frame_height);

struct FinalPassInput {
  std::filesystem::path concat_list;
  std::optional<FinalMusic> music;
  // Subtitles enabled and the captions file not empty.
  std::optional<SubtitleSettings> subtitles;
  std::uint32_t frame_height = 0;
  std::uint32_t total_seconds = 0;
  std::filesystem::path output;
};

std::vector<std::string> final_pass_arguments(const FinalPassInput& input);

} // namespace kavro::ai
