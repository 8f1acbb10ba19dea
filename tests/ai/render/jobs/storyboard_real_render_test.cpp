/*
 * Renders small storyboards with the packaged FFmpeg and measures the finished video. Each test
 * generates its own pictures and sounds, calls the renderer, and then decodes the result again to
 * check format, colours, caption pixels and loudness at chosen times. One test covers the path
 * that copies the joined clips, the other the path that encodes them again for music and captions.
 * Since the codecs are lossy, colours and sound are compared with tolerances, while the frame
 * count must be exact.
 */
#include "ai/render/detail/storyboard_render.hpp"
#include "core/json/reader.hpp"
#include "tests/ai/render/jobs/render_test_support.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::ai {
namespace {

using namespace render_testing;
using kavro::testing::write_file;

constexpr const char* kRealJob = "9a6e2f10-3c4b-4d7a-8e15-b2c9d0f1a3e4";

stdfs::path packaged_ffprobe() {
  return shell::ffprobe_beside(packaged_ffmpeg());
}

// The stream and container facts that a finished render is judged by. Fields of a stream that is
// absent keep their zero or empty value, so the comparisons then fail.
struct Probed {
  int width = 0;
  int height = 0;
  std::string frame_rate;
  std::string video_codec;
  long frames = 0;
  std::string audio_codec;
  std::string sample_rate;
  int channels = 0;
  double duration = 0;
};

Probed probe_render(const stdfs::path& video) {
  // Counting frames makes ffprobe decode the whole video, so the number is what can be shown and
  // not what a header claims.
  const auto text = run_tool(packaged_ffprobe(), {"-v", "error", "-count_frames", "-show_streams",
                                                  "-show_format", "-of", "json", video.string()});
  const auto parsed = json::parse(text);
  if (!parsed)
    throw std::runtime_error("ffprobe output is no JSON");
  Probed probed;
  for (const auto& stream : (*parsed)["streams"]) {
    if (stream["codec_type"] == "video") {
      probed.width = stream["width"].get<int>();
      probed.height = stream["height"].get<int>();
      probed.frame_rate = stream["r_frame_rate"].get<std::string>();
      probed.video_codec = stream["codec_name"].get<std::string>();
      // ffprobe writes counts, sample rates and durations as JSON strings but sizes and channels
      // as numbers, hence the different conversions.
      probed.frames = std::stol(stream["nb_read_frames"].get<std::string>());
    } else if (stream["codec_type"] == "audio") {
      probed.audio_codec = stream["codec_name"].get<std::string>();
      probed.sample_rate = stream["sample_rate"].get<std::string>();
      probed.channels = stream["channels"].get<int>();
    }
  }
  probed.duration = std::stod((*parsed)["format"]["duration"].get<std::string>());
  return probed;
}

// At 30 frames a second, a 3 second render must hold exactly 90 frames. The duration gets some
// slack because AAC sound comes in whole blocks of samples and may run slightly past the picture.
void expect_render_format(const Probed& probed, FrameSize frame, int seconds) {
  EXPECT_EQ(probed.width, static_cast<int>(frame.width));
  EXPECT_EQ(probed.height, static_cast<int>(frame.height));
  EXPECT_EQ(probed.frame_rate, "30/1");
  EXPECT_EQ(probed.video_codec, "h264");
  EXPECT_EQ(probed.frames, 30L * seconds);
  EXPECT_NEAR(probed.duration, seconds, 0.1);
  EXPECT_EQ(probed.audio_codec, "aac");
  EXPECT_EQ(probed.sample_rate, "44100");
  EXPECT_EQ(probed.channels, 2);
}

struct Rgb {
  int r, g, b;
};

// The colour of one pixel of the frame shown at `seconds`.
Rgb pixel_at(const stdfs::path& video, double seconds, int x, int y) {
  // Crops a 2 x 2 patch at the point and reads it as raw RGB, so the first three bytes are the
  // pixel at x, y.
  const auto bytes =
      run_tool(packaged_ffmpeg(),
               {"-v", "error", "-ss", std::to_string(seconds), "-i", video.string(), "-frames:v",
                "1", "-vf", "crop=2:2:" + std::to_string(x) + ":" + std::to_string(y), "-f",
                "rawvideo", "-pix_fmt", "rgb24", "-"});
  // A time past the end decodes no frame and yields no bytes.
  if (bytes.size() < 3)
    throw std::runtime_error("no frame decoded");
  return {static_cast<unsigned char>(bytes[0]), static_cast<unsigned char>(bytes[1]),
          static_cast<unsigned char>(bytes[2])};
}

// Bright (caption) pixels in the top and the bottom third of the frame at `seconds`, on a
// 108 x 192 grey thumbnail.
std::pair<int, int> bright_pixels_top_and_bottom(const stdfs::path& video, double seconds) {
  const auto bytes =
      run_tool(packaged_ffmpeg(),
               {"-v", "error", "-ss", std::to_string(seconds), "-i", video.string(), "-frames:v",
                "1", "-vf", "scale=108:192", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  int top = 0;
  int bottom = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) < 160)
      continue;
    // One byte per pixel and 108 per row: byte 6911 is in row 63 and counts as top, byte 6912
    // starts row 64 in the uncounted middle third.
    const std::size_t row = i / 108;
    if (row < 64)
      ++top;
    else if (row >= 128)
      ++bottom;
  }
  return {top, bottom};
}

// The root mean square of the sound from `start` for `length` seconds, mono, on 0 to 32767.
double loudness(const stdfs::path& video, double start, double length) {
  const auto bytes =
      run_tool(packaged_ffmpeg(),
               {"-v", "error", "-ss", std::to_string(start), "-t", std::to_string(length), "-i",
                video.string(), "-map", "0:a:0", "-ac", "1", "-ar", "44100", "-f", "s16le", "-"});
  const std::size_t samples = bytes.size() / 2;
  // Guards the division below: silence has samples of value zero, but a missing sound has none.
  if (samples == 0)
    throw std::runtime_error("no sound decoded");
  double sum = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    std::int16_t sample = 0;
    // Copied, not cast, because the bytes carry no alignment promise for 16-bit reads. The
    // requested s16le format matches a little-endian host.
    std::memcpy(&sample, bytes.data() + 2 * i, 2);
    sum += static_cast<double>(sample) * sample;
  }
  return std::sqrt(sum / static_cast<double>(samples));
}

// Conversion to YUV and lossy coding shift colours a little, so each channel may be off by up to
// 39.
bool near_colour(Rgb got, Rgb want) {
  return std::abs(got.r - want.r) < 40 && std::abs(got.g - want.g) < 40 &&
         std::abs(got.b - want.b) < 40;
}

// Holds the registry and project for one real render, with helpers that place generated assets in
// the project. A fatal failure in SetUp keeps the test body from running.
class AiStoryboardRealRender : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(stdfs::exists(packaged_ffmpeg())) << "the build assembles the vendor folder";
  }
  stdfs::path asset(const char* name) const { return project.assets / name; }
  // Makes a 4:3 picture. In a 1080 x 1920 frame it becomes 1080 x 810 with black bars of 555 rows
  // above and below, so row 960 shows the colour and row 100 a bar.
  void still(const char* name, const char* colour) const {
    make_media({"-f", "lavfi", "-i", std::string("color=") + colour + ":size=320x240", "-frames:v",
                "1", asset(name).string()});
  }

  RenderRegistry registry;
  ProjectFolder project;
};

TEST_F(AiStoryboardRealRender, copy_path_keeps_order_pads_holds_video_and_silences_its_sound) {
  still("red.png", "red");
  still("green.jpg", "green");
  // A 24 kHz mono voice-over, and a half-second video with a loud sound of its own.
  make_media({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=24000:duration=1", "-ac", "1",
              asset("voice.wav").string()});
  make_media({"-f", "lavfi", "-i", "color=blue:size=320x240:rate=30:duration=0.5", "-f", "lavfi",
              "-i", "sine=frequency=1000:duration=0.5", "-c:v", "libopenh264", "-c:a", "aac",
              "-shortest", asset("clip.mp4").string()});

  RenderRequest request = project.request("9:16");
  request.subtitle_settings.enabled = true; // with an empty captions file: still copied
  // Listed out of order on purpose. The scene with order 1 comes first, and the two with order 2
  // keep their listed sequence. The zero-second scene is still shown for one second, which makes
  // the total 3.
  request.scenes = {image_scene(2, 1, asset("red.png"), asset("voice.wav")),
                    video_scene(1, 1, asset("clip.mp4")), image_scene(2, 0, asset("green.jpg"))};
  const Status rendered = render_storyboard(registry, packaged_ffmpeg(), kRealJob, request);
  ASSERT_TRUE(rendered.has_value()) << rendered.error().message;

  const stdfs::path video = request.final_video_path;
  expect_render_format(probe_render(video), {1080, 1920}, 3);
  // A successful render removes its work folder.
  EXPECT_FALSE(stdfs::exists(render_work_folder(project.folder, kRealJob)));

  // Blue video first (held past its half second), then red, then green, each padded in black.
  EXPECT_TRUE(near_colour(pixel_at(video, 0.2, 540, 960), {0, 0, 255}));
  // At 0.9 seconds the half-second source is long over, so this is its held last frame.
  EXPECT_TRUE(near_colour(pixel_at(video, 0.9, 540, 960), {0, 0, 255}));
  EXPECT_TRUE(near_colour(pixel_at(video, 1.5, 540, 960), {255, 0, 0}));
  EXPECT_TRUE(near_colour(pixel_at(video, 1.5, 540, 100), {0, 0, 0}));
  // FFmpeg's "green" is the half-bright 0, 128, 0.
  EXPECT_TRUE(near_colour(pixel_at(video, 2.5, 540, 960), {0, 128, 0}));
  // The video's own sound is never heard; the voice-over is.
  EXPECT_LT(loudness(video, 0.05, 0.8), 50);
  // Each window lies inside one scene, clear of the joins, so sound from a neighbour doesn't
  // count.
  EXPECT_GT(loudness(video, 1.1, 0.7), 1000);
  EXPECT_LT(loudness(video, 2.1, 0.8), 50);
}

TEST_F(AiStoryboardRealRender, reencode_path_mixes_fading_music_and_draws_top_captions) {
  still("black.png", "black");
  // One second of music for a three second render, so it has to loop to reach the end.
  make_media({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000:duration=1", "-ac", "2",
              "-c:a", "libmp3lame", asset("music.mp3").string()});
  write_file(project.folder / "subtitles/captions.srt",
             "1\n00:00:00,000 --> 00:00:03,000\n测试字幕测试字幕\n");
  // No font anywhere but the packaged one beside FFmpeg.
  write_file(project.root / "fonts.conf", "<fontconfig></fontconfig>");
  ::setenv("FONTCONFIG_FILE", (project.root / "fonts.conf").c_str(), 1);

  RenderRequest request = project.request("9:16");
  // 96 is the largest size the subtitle filter lets through, which gives the thumbnail enough
  // bright pixels to count.
  request.subtitle_settings = {.enabled = true, .font_size = 96, .position = "top"};
  request.music = MusicSettings{.path = asset("music.mp3").string(),
                                .volume = 0.5F,
                                .trim_start_seconds = 0,
                                .fade_seconds = 1};
  // Black pictures without voice-overs: bright pixels can then come only from the captions, and
  // sound only from the music.
  request.scenes = {image_scene(1, 1, asset("black.png")), image_scene(2, 1, asset("black.png")),
                    image_scene(3, 1, asset("black.png"))};
  const Status rendered = render_storyboard(registry, packaged_ffmpeg(), kRealJob, request);
  ASSERT_TRUE(rendered.has_value()) << rendered.error().message;

  const stdfs::path video = request.final_video_path;
  expect_render_format(probe_render(video), {1080, 1920}, 3);
  // The caption is on screen for all three seconds, so the middle of the render must show it.
  const auto [top, bottom] = bright_pixels_top_and_bottom(video, 1.5);
  EXPECT_GT(top, 20);
  EXPECT_EQ(bottom, 0);
  // Faded in over the first second and out over the last.
  const double middle = loudness(video, 1.2, 0.6);
  // The window from 1.2 to 1.8 seconds lies between the fades, where the music has its full
  // volume.
  EXPECT_GT(middle, 1000);
  // In the first 0.15 seconds of a one second linear fade the gain is at most 0.15, well below the
  // third allowed here. The last 0.15 seconds mirror this.
  EXPECT_LT(loudness(video, 0.0, 0.15), middle / 3);
  EXPECT_LT(loudness(video, 2.85, 0.15), middle / 3);
}

} // namespace
} // namespace kavro::ai
