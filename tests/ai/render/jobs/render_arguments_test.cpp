/*
 * Pins the FFmpeg command lines of a storyboard render argument by argument, without running
 * FFmpeg. The small builders for numbers, frame sizes, the music mix and the subtitle filter are
 * checked first. The scene and final pass tests then compare whole argument lists, put together
 * from pieces that the expected lists share. The final pass takes the mix and subtitle filters
 * from the builders themselves, so their exact text is pinned only in their own tests.
 */
#include "ai/render/detail/render_arguments.hpp"
#include "ai/render/detail/storyboard_render.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace kavro::ai {
namespace {

using Arguments = std::vector<std::string>;

// These texts go into filter strings and arguments, so there is no exponent even for 1e-7, no
// trailing ".0" on 28, and no sign on negative zero.
TEST(AiStoryboardArguments, floats_are_written_short_fixed_and_without_a_trailing_zero) {
  const struct {
    float value;
    const char* text;
  } cases[] = {{7.2F, "7.2"}, {12.8F, "12.8"},     {28.0F, "28"},
               {0.0F, "0"},   {-0.0F, "0"},        {0.015F, "0.015"},
               {0.5F, "0.5"}, {36000.0F, "36000"}, {1e-7F, "0.0000001"}};
  for (const auto& c : cases)
    EXPECT_EQ(decimal_text(c.value), c.text) << c.text;
}

TEST(AiStoryboardArguments, frame_sizes_by_ratio_byte_for_byte) {
  EXPECT_EQ(render_frame_size("1:1"), (FrameSize{1080, 1080}));
  EXPECT_EQ(render_frame_size("9:16"), (FrameSize{1080, 1920}));
  EXPECT_EQ(render_frame_size("16:9"), (FrameSize{1920, 1080}));
  // Ratios are matched as whole strings: a trailing space or an unlisted ratio is refused, never
  // rounded to a near one.
  for (const char* refused : {"16:10", "9:16 ", "", "4:3"})
    EXPECT_EQ(render_frame_size(refused).error().message, kUnsupportedRatio) << refused;
}

// The fade is limited to the range from 0 to half the total, so that fading in and fading out
// can't overlap. With a total of 4 and a fade of 10 it becomes 2, and the fade out starts at 4 - 2
// = 2. With 30 and 1.5 it stays, and starts at 28.5. Volume is limited to 0 through 0.5.
TEST(AiStoryboardArguments, music_fade_is_held_to_half_the_total_and_volume_to_half) {
  const struct {
    std::uint32_t total;
    MusicSettings music;
    const char* volume;
    const char* fade_in;
    const char* fade_out;
  } cases[] = {
      {4,
       {.path = "", .volume = 0.3F, .trim_start_seconds = 0, .fade_seconds = 10},
       "0.3",
       "d=2",
       "st=2:d=2"},
      {30,
       {.path = "", .volume = 0.9F, .trim_start_seconds = 0, .fade_seconds = 1.5F},
       "0.5",
       "d=1.5",
       "st=28.5:d=1.5"},
      {30,
       {.path = "", .volume = -1, .trim_start_seconds = 0, .fade_seconds = -2},
       "0",
       "d=0",
       "st=30:d=0"},
  };
  for (const auto& c : cases) {
    const std::string filter = build_music_mix_filter(c.total, c.music);
    const std::string t = std::to_string(c.total);
    // The voice is split in two: one copy is heard, the other drives the compressor that lowers
    // the music while someone speaks. With normalize=0, amix keeps the input levels instead of
    // scaling them down, and the limiter then catches peaks of the sum.
    EXPECT_EQ(filter, "[0:a]asplit=2[voice][side];[1:a]atrim=duration=" + t +
                          ",asetpts=PTS-STARTPTS,volume=" + c.volume +
                          ",afade=t=in:st=0:" + c.fade_in + ",afade=t=out:" + c.fade_out +
                          "[bg];[bg][side]sidechaincompress=threshold=0.015:ratio=12:attack=15:"
                          "release=350[duck];[voice][duck]amix=inputs=2:duration=first:"
                          "normalize=0,alimiter=limit=0.95[mixed]");
  }
}

// The expected sizes are the font size times 288 divided by the frame height: 48 gives 7.2 at 1920
// and 12.8 at 1080. The font size is first held to 20 through 96, so 5 at 1080 counts as 20 and
// gives 5.3333335, and 500 at 1920 counts as 96 and gives 14.4. Only the exact text "top" selects
// alignment 6; "Top" and an empty position fall to 2, the bottom.
TEST(AiStoryboardArguments, subtitle_size_scales_with_height_and_top_is_old_ssa_six) {
  const struct {
    SubtitleSettings settings;
    std::uint32_t height;
    const char* size;
    const char* alignment;
  } cases[] = {
      {{.enabled = true, .font_size = 48, .position = "top"}, 1920, "7.2", "6"},
      {{.enabled = true, .font_size = 48, .position = "bottom"}, 1080, "12.8", "2"},
      {{.enabled = true, .font_size = 5, .position = "Top"}, 1080, "5.3333335", "2"},
      {{.enabled = true, .font_size = 500, .position = ""}, 1920, "14.4", "2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subtitles_filter(c.settings, c.height),
              std::string("subtitles=filename=captions.srt:fontsdir=fonts:force_style='FontName="
                          "WenQuanYi Micro Hei,FontSize=") +
                  c.size + ",Alignment=" + c.alignment +
                  ",MarginV=26,MarginL=30,MarginR=30,PrimaryColour=&H00FFFFFF,OutlineColour=&"
                  "H00202020,BorderStyle=1,Outline=0.5,Shadow=0.3'")
        << c.size;
  }
}

// Each command starts with these; -y lets FFmpeg overwrite an existing output instead of asking.
const Arguments kThreads = {"-y", "-filter_threads", "2", "-filter_complex_threads",
                            "2",  "-threads",        "2"};
// Shrinks or enlarges the picture to fit the frame without distortion, then centres it on black.
// The numbers are those of a 9:16 frame, so both scene inputs below use that size.
const std::string kFit = "scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-"
                         "iw)/2:(oh-ih)/2:color=black,setsar=1,fps=30,format=yuv420p";

Arguments joined(std::initializer_list<Arguments> parts) {
  Arguments all;
  for (const auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The end shared by both kinds of clip. The sound is padded with endless silence and then cut to
// the clip's length, so a short voice-over can't shorten the clip. Giving the clips the same
// codecs, rates and channels is what lets the final pass join them by stream copy.
Arguments clip_tail(const std::string& seconds, const std::string& clip) {
  return {"-map", "0:v:0", "-map",      "1:a:0",
          "-t",   seconds, "-af",       "apad,atrim=0:" + seconds + ",asetpts=N/SR/TB",
          "-r",   "30",    "-c:v",      "libopenh264",
          "-b:v", "4000k", "-c:a",      "aac",
          "-b:a", "128k",  "-ac",       "2",
          "-ar",  "44100", "-movflags", "+faststart",
          clip};
}

TEST(AiStoryboardArguments, scene_commands_for_image_with_voice_and_silent_video) {
  // The space in the picture's name needs no quoting, because each argument is its own list
  // element.
  const SceneClipInput image{.frame = {1080, 1920},
                             .seconds = 5,
                             .is_video = false,
                             .visual = "/p/assets/a b.png",
                             .voice_over = "/p/assets/v.wav",
                             .clip = "/p/renders/.render-j/scene-000.mp4"};
  EXPECT_EQ(
      scene_clip_arguments(image),
      joined({kThreads,
              {"-loop", "1", "-framerate", "30", "-t", "5", "-protocol_whitelist", "file", "-i",
               "/p/assets/a b.png", "-protocol_whitelist", "file", "-i", "/p/assets/v.wav", "-vf",
               kFit + ",zoompan=z='min(zoom+0.00012,1.025)':x='iw/2-iw/zoom/2':y='ih/2-ih/"
                      "zoom/2':d=1:s=1080x1920:fps=30"},
              clip_tail("5", "/p/renders/.render-j/scene-000.mp4")}));

  // Without a voice-over, generated silence takes the place of input 1, so the shared "1:a:0"
  // mapping still holds and the video's own sound is left out. The last frame is repeated for up
  // to the whole length, and -t cuts off the surplus.
  const SceneClipInput video{.frame = {1080, 1920},
                             .seconds = 300,
                             .is_video = true,
                             .visual = "/p/assets/v.mp4",
                             .voice_over = std::nullopt,
                             .clip = "c.mp4"};
  EXPECT_EQ(scene_clip_arguments(video),
            joined({kThreads,
                    {"-protocol_whitelist", "file", "-i", "/p/assets/v.mp4", "-f", "lavfi", "-i",
                     "anullsrc=r=44100:cl=stereo,aformat=sample_fmts=s16", "-vf",
                     kFit + ",tpad=stop_mode=clone:stop_duration=300"},
                    clip_tail("300", "c.mp4")}));
}

TEST(AiStoryboardArguments, final_pass_copies_without_music_and_captions_and_encodes_with_them) {
  FinalPassInput plain{.concat_list = "/w/concat.txt",
                       .music = std::nullopt,
                       .subtitles = std::nullopt,
                       .frame_height = 1920,
                       .total_seconds = 12,
                       .output = "/p/renders/rendering.mp4"};
  // The list names its clips by path, and "-safe 0" lets the concat demuxer accept absolute ones.
  const Arguments head = joined(
      {kThreads,
       {"-f", "concat", "-safe", "0", "-protocol_whitelist", "file", "-i", "/w/concat.txt"}});
  const Arguments tail = {"-t", "12", "-movflags", "+faststart", "/p/renders/rendering.mp4"};
  EXPECT_EQ(
      final_pass_arguments(plain),
      joined({head, {"-map", "0:v:0", "-map", "0:a:0", "-c:a", "copy", "-c:v", "copy"}, tail}));

  FinalPassInput full = plain;
  // A trim start of 90000 is held to 36000. The options before the music's -i apply to that input
  // alone: it loops without end, and the mix and the final -t bound it.
  full.music = FinalMusic{
      .file = "/p/assets/m.mp3",
      .settings = {.path = "", .volume = 0.2F, .trim_start_seconds = 90000, .fade_seconds = 1}};
  full.subtitles = SubtitleSettings{.enabled = true, .font_size = 48, .position = "top"};
  // Music replaces the copied sound with the [mixed] output, and captions force the picture to be
  // encoded again.
  EXPECT_EQ(final_pass_arguments(full), joined({head,
                                                {"-stream_loop",
                                                 "-1",
                                                 "-ss",
                                                 "36000",
                                                 "-protocol_whitelist",
                                                 "file",
                                                 "-i",
                                                 "/p/assets/m.mp3",
                                                 "-filter_complex",
                                                 build_music_mix_filter(12, full.music->settings),
                                                 "-map",
                                                 "0:v:0",
                                                 "-map",
                                                 "[mixed]",
                                                 "-c:a",
                                                 "aac",
                                                 "-b:a",
                                                 "128k",
                                                 "-vf",
                                                 subtitles_filter(*full.subtitles, 1920),
                                                 "-c:v",
                                                 "libopenh264",
                                                 "-b:v",
                                                 "4000k"},
                                                tail}));
}

} // namespace
} // namespace kavro::ai
