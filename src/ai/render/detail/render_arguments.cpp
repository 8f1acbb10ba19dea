#include "ai/render/detail/render_arguments.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <system_error>

namespace kavro::ai {
namespace {

// The LGPL build carries no Media Foundation and must never carry libx264: OpenH264 is its
// H.264 encoder.
constexpr const char* kVideoEncoder = "libopenh264";
// The CJK font packaged beside FFmpeg, found through the "fonts" link in the working folder, so
// captions are drawn the same with no system fonts at all.
constexpr const char* kCaptionFont = "WenQuanYi Micro Hei";
constexpr const char* kFontsFolder = "fonts";
// An asset or list that is really a playlist cannot make FFmpeg reach anything but local files.
constexpr const char* kOnlyLocalFiles = "file";

void append(std::vector<std::string>& arguments, std::initializer_list<std::string> more) {
  arguments.insert(arguments.end(), more);
}

void append_file_input(std::vector<std::string>& arguments, const std::filesystem::path& file) {
  append(arguments, {"-protocol_whitelist", kOnlyLocalFiles, "-i", file.string()});
}

std::vector<std::string> thread_limits() {
  return {"-y", "-filter_threads", "2", "-filter_complex_threads", "2", "-threads", "2"};
}

std::string fit_and_pad_filter(FrameSize frame) {
  const std::string w = std::to_string(frame.width);
  const std::string h = std::to_string(frame.height);
  return "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
         ":(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,fps=30,format=yuv420p";
}

} // namespace

std::string decimal_text(float value) {
  // Enough for the largest float in fixed form.
  char buffer[64];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (written.ec != std::errc())
    return "0";
  std::string text(buffer, written.ptr);
  return text == "-0" ? "0" : text;
}

std::vector<std::string> scene_clip_arguments(const SceneClipInput& input) {
  const std::string seconds = std::to_string(input.seconds);
  std::vector<std::string> arguments = thread_limits();
  if (!input.is_video)
    append(arguments, {"-loop", "1", "-framerate", "30", "-t", seconds});
  append_file_input(arguments, input.visual);
  if (input.voice_over) {
    append_file_input(arguments, *input.voice_over);
  } else {
    append(arguments, {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo,aformat=sample_fmts=s16"});
  }
  std::string filter = fit_and_pad_filter(input.frame);
  if (input.is_video) {
    filter += ",tpad=stop_mode=clone:stop_duration=" + seconds;
  } else {
    filter += ",zoompan=z='min(zoom+0.00012,1.025)':x='iw/2-iw/zoom/2':y='ih/2-ih/zoom/2':d=1:s=" +
              std::to_string(input.frame.width) + "x" + std::to_string(input.frame.height) +
              ":fps=30";
  }
  append(arguments, {"-vf", filter});
  append(arguments, {"-map", "0:v:0", "-map", "1:a:0", "-t", seconds});
  append(arguments, {"-af", "apad,atrim=0:" + seconds + ",asetpts=N/SR/TB"});
  // Every clip's sound at 44.1 kHz: a 24 kHz voice-over clip and a 44.1 kHz silent one are later
  // joined by stream copy, which cannot resample.
  append(arguments, {"-r", "30", "-c:v", kVideoEncoder, "-b:v", "4000k", "-c:a", "aac", "-b:a",
                     "128k", "-ac", "2", "-ar", "44100", "-movflags", "+faststart"});
  arguments.push_back(input.clip.string());
  return arguments;
}

std::string build_music_mix_filter(std::uint32_t total_seconds, const MusicSettings& music) {
  const float total = static_cast<float>(total_seconds);
  const float volume = std::clamp(music.volume, 0.0F, 0.5F);
  const float fade = std::min(std::clamp(music.fade_seconds, 0.0F, 3.0F), total / 2.0F);
  const float fade_out_start = std::max(total - fade, 0.0F);
  const std::string t = std::to_string(total_seconds);
  const std::string f = decimal_text(fade);
  return "[0:a]asplit=2[voice][side];[1:a]atrim=duration=" + t +
         ",asetpts=PTS-STARTPTS,volume=" + decimal_text(volume) + ",afade=t=in:st=0:d=" + f +
         ",afade=t=out:st=" + decimal_text(fade_out_start) + ":d=" + f +
         "[bg];[bg][side]sidechaincompress=threshold=0.015:ratio=12:attack=15:release=350[duck];"
         "[voice][duck]amix=inputs=2:duration=first:normalize=0,alimiter=limit=0.95[mixed]";
}

std::string subtitles_filter(const SubtitleSettings& settings, std::uint32_t frame_height) {
  const std::uint32_t size = std::clamp<std::uint32_t>(settings.font_size, 20, 96);
  const float scaled =
      static_cast<float>(static_cast<double>(size) * 288.0 / static_cast<double>(frame_height));
  // The libass of the packaged FFmpeg reads a forced alignment in the old SSA numbering: 6 is
  // top centre there (8 would be middle left), 2 bottom centre in both numberings.
  const char* alignment = settings.position == "top" ? "6" : "2";
  return std::string("subtitles=filename=captions.srt:fontsdir=") + kFontsFolder +
         ":force_style='FontName=" + kCaptionFont + ",FontSize=" + decimal_text(scaled) +
         ",Alignment=" + alignment +
         ",MarginV=26,MarginL=30,MarginR=30,PrimaryColour=&H00FFFFFF,OutlineColour=&H00202020,"
         "BorderStyle=1,Outline=0.5,Shadow=0.3'";
}

std::vector<std::string> final_pass_arguments(const FinalPassInput& input) {
  std::vector<std::string> arguments = thread_limits();
  append(arguments, {"-f", "concat", "-safe", "0"});
  append_file_input(arguments, input.concat_list);
  if (input.music) {
    const float trim = std::clamp(input.music->settings.trim_start_seconds, 0.0F, 36000.0F);
    append(arguments, {"-stream_loop", "-1", "-ss", decimal_text(trim)});
    append_file_input(arguments, input.music->file);
    append(arguments,
           {"-filter_complex", build_music_mix_filter(input.total_seconds, input.music->settings),
            "-map", "0:v:0", "-map", "[mixed]", "-c:a", "aac", "-b:a", "128k"});
  } else {
    append(arguments, {"-map", "0:v:0", "-map", "0:a:0", "-c:a", "copy"});
  }
  if (input.subtitles) {
    append(arguments, {"-vf", subtitles_filter(*input.subtitles, input.frame_height), "-c:v",
                       kVideoEncoder, "-b:v", "4000k"});
  } else {
    append(arguments, {"-c:v", "copy"});
  }
  append(arguments, {"-t", std::to_string(input.total_seconds), "-movflags", "+faststart",
                     input.output.string()});
  return arguments;
}

} // namespace kavro::ai
