/*
 * Renders storyboards against a fake ffmpeg and checks which requests are refused, which commands
 * are started and which files are left behind. Each test builds a RenderRequest, sends it through
 * the fixture's render() and then reads the returned message, the recorded calls and the folders
 * on disk. A successful render makes one clip per scene and then one final pass that joins them,
 * so tests pick recorded calls by their number in that order. The job id is the same for each
 * render: call numbers keep counting and a later render in a test meets the work folder of the
 * earlier one.
 */
#include "ai/render/detail/storyboard_render.hpp"
#include "ai/render/ffmpeg_job.hpp"
#include "tests/ai/render/jobs/render_test_support.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace kavro::ai {
namespace {

using namespace render_testing;
using kavro::testing::read_file;
using kavro::testing::write_file;

constexpr const char* kJob = "6f1c2a4e-0b7d-4c3e-9a51-2d8f7e6b5c4a";

// A project with one image, one voice-over and music in its assets, the old final video in place,
// and the fake ffmpeg.
class AiStoryboardWithFake : public ::testing::Test {
protected:
  // The media files hold only placeholder bytes, as the fake program takes the place of a real
  // decoder. The old final video gets known text, so that a test can tell an untouched file from a
  // replaced one.
  void SetUp() override {
    write_file(project.assets / "still.png", "png");
    write_file(project.assets / "voice.wav", "wav");
    write_file(project.assets / "music.mp3", "mp3");
    stdfs::create_directories(project.folder / "renders");
    write_file(project.folder / "renders/final.mp4", "old final");
  }

  Status render(const RenderRequest& request) {
    return render_storyboard(registry, fake.program(), kJob, request);
  }
  // During a render this folder holds the numbered clips, the concat list and a copy of the
  // captions.
  stdfs::path work_folder() const { return render_work_folder(project.folder, kJob); }

  RenderRegistry registry;
  ProjectFolder project;
  // Must stay below `project`: members are built in declaration order and this initializer reads
  // project.root.
  FakeFfmpeg fake{project.root / "tool"};
};

struct RefusalCase {
  const char* name;
  // A std::function because the music cases capture the `music` helper and the special floats,
  // which a plain function pointer cannot hold.
  std::function<void(RenderRequest&, const ProjectFolder&)> change;
  // The number in a scene's text is that scene's order, 7 for the base scene and 9 for the added
  // one, not its index in the list.
  std::string message;
  // How many FFmpeg runs went before the refusal.
  int runs;
};

// The run counts fix when each check happens. Ratio, scene count, assets folder and the first
// scene's files are refused with 0 runs; the second scene, captions, music and output path are
// refused only after the first clip, with 1.
TEST_F(AiStoryboardWithFake, refusals_come_with_their_texts_and_keep_the_old_final_video) {
  // This file really exists, so the cases that name it are refused for where it lies and not
  // because it is absent.
  const stdfs::path outside = project.root / "outside.png";
  write_file(outside, "png");
  stdfs::create_symlink(outside, project.assets / "link.png");
  // The folder has to exist for "sub/.." to resolve; the system walks a path one component at a
  // time.
  stdfs::create_directories(project.assets / "sub");
  // NaN compares false with every bound, so a range check made only of "too small or too large"
  // tests would let it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto music = [](std::string path, float volume, float trim, float fade) {
    return MusicSettings{.path = std::move(path),
                         .volume = volume,
                         .trim_start_seconds = trim,
                         .fade_seconds = fade};
  };
  const std::vector<RefusalCase> cases = {
      {"ratio", [](RenderRequest& r, const ProjectFolder&) { r.aspect_ratio = "4:3"; },
       "不支持的视频比例", 0},
      {"no scenes", [](RenderRequest& r, const ProjectFolder&) { r.scenes.clear(); },
       "没有可合成的分镜", 0},
      {"201 scenes",
       [](RenderRequest& r, const ProjectFolder&) { r.scenes.resize(201, r.scenes.front()); },
       "没有可合成的分镜", 0},
      {"no assets folder",
       [](RenderRequest& r, const ProjectFolder& p) { r.project_folder = p.root / "nowhere"; },
       "作品素材目录不可用", 0},
      {"video scene with only an image",
       [](RenderRequest& r, const ProjectFolder&) { r.scenes[0].visual_type = "video"; },
       "镜头 7 缺少图片或视频素材", 0},
      {"missing file",
       [](RenderRequest& r, const ProjectFolder& p) {
         r.scenes[0].image_path = (p.assets / "gone.png").string();
       },
       "镜头 7 素材文件不存在", 0},
      {"escape by ..",
       [](RenderRequest& r, const ProjectFolder& p) {
         // "sub/.." leads back to assets and the two further steps leave it, although the text
         // begins with the assets path.
         r.scenes[0].image_path = (p.assets / "sub/../../../outside.png").string();
       },
       "素材路径超出作品 assets 目录", 0},
      {"escape by a link",
       [](RenderRequest& r, const ProjectFolder& p) {
         // The link's own name lies inside assets; only following it shows that the target does
         // not.
         r.scenes[0].image_path = (p.assets / "link.png").string();
       },
       "素材路径超出作品 assets 目录", 0},
      {"voice-over missing",
       [](RenderRequest& r, const ProjectFolder& p) {
         r.scenes[0].audio_path = (p.assets / "gone.wav").string();
       },
       "镜头 7 配音文件不存在", 0},
      {"voice-over outside",
       [](RenderRequest& r, const ProjectFolder& p) {
         r.scenes[0].audio_path = (p.root / "outside.png").string();
       },
       "配音路径超出作品 assets 目录", 0},
      {"second scene fails after the first clip",
       [](RenderRequest& r, const ProjectFolder& p) {
         // Order 9 sorts after 7, so the clip of scene 7 is already made when this missing file is
         // found: scenes are checked one at a time.
         r.scenes.push_back(image_scene(9, 1, p.assets / "gone.png"));
       },
       "镜头 9 素材文件不存在", 1},
      {"captions unreadable",
       [](RenderRequest& r, const ProjectFolder& p) { r.captions_path = p.root / "none.srt"; },
       "字幕文件不可用", 1},
      {"music missing",
       [&](RenderRequest& r, const ProjectFolder& p) {
         r.music = music((p.assets / "gone.mp3").string(), 0.2F, 0, 1);
       },
       "背景音乐文件不存在", 1},
      {"music outside",
       [&](RenderRequest& r, const ProjectFolder& p) {
         r.music = music((p.root / "outside.png").string(), 0.2F, 0, 1);
       },
       "背景音乐必须在当前作品素材目录内", 1},
      {"music volume not a number",
       [&](RenderRequest& r, const ProjectFolder& p) {
         r.music = music((p.assets / "music.mp3").string(), nan, 0, 1);
       },
       "背景音乐参数无效", 1},
      {"music trim infinite",
       [&](RenderRequest& r, const ProjectFolder& p) {
         r.music = music((p.assets / "music.mp3").string(), 0.2F, inf, 1);
       },
       "背景音乐参数无效", 1},
      {"music fade minus infinity",
       [&](RenderRequest& r, const ProjectFolder& p) {
         // Clamping to a lower bound would turn this into an ordinary number; the case demands a
         // refusal instead.
         r.music = music((p.assets / "music.mp3").string(), 0.2F, 0, -inf);
       },
       "背景音乐参数无效", 1},
      {"final path without a folder",
       [](RenderRequest& r, const ProjectFolder&) { r.final_video_path = "final.mp4"; },
       "无效的渲染输出路径", 1},
  };
  // fake.calls() never restarts, so each case is judged by the difference. The captions case, for
  // example, takes the total from 1 to 2 and counts as 1 run.
  int runs_before = 0;
  for (const auto& c : cases) {
    RenderRequest request = project.request();
    request.scenes = {image_scene(7, 2, project.assets / "still.png")};
    // Applied after the base scene is set, because many cases edit scenes[0].
    c.change(request, project);
    const Status rendered = render(request);
    ASSERT_FALSE(rendered.has_value()) << c.name;
    EXPECT_EQ(rendered.error().message, c.message) << c.name;
    EXPECT_EQ(fake.calls() - runs_before, c.runs) << c.name;
    runs_before = fake.calls();
    EXPECT_EQ(read_file(project.folder / "renders/final.mp4"), "old final") << c.name;
  }
}

// Sorted by order, the list becomes the image of order 1, the image of order 5, then the video of
// order 5. Clips are numbered by that position, giving scene-000 to scene-002.
TEST_F(AiStoryboardWithFake, runs_clips_in_stable_order_then_the_final_pass_in_the_work_folder) {
  RenderRequest request = project.request("16:9");
  // Listed out of order; two share an order and keep their list order.
  request.scenes = {image_scene(5, 900, project.assets / "still.png"),
                    image_scene(1, 0, project.assets / "./still.png", project.assets / "voice.wav"),
                    video_scene(5, 3, project.assets / "still.png")};
  request.scenes[2].id = "second-of-five";
  write_file(project.folder / "subtitles/captions.srt", "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
  request.subtitle_settings = {.enabled = true, .font_size = 48, .position = "top"};

  ASSERT_TRUE(render(request).has_value());
  ASSERT_EQ(fake.calls(), 4);

  // Calls are numbered from 1. The length check below reads the fifth entry after "-loop", so it
  // depends on the argument order of the clip command.
  const auto first = fake.call(1);
  const std::string still = (project.assets / "still.png").string();
  EXPECT_EQ(first.back(), (work_folder() / "scene-000.mp4").string());
  EXPECT_NE(std::find(first.begin(), first.end(), (project.assets / "voice.wav").string()),
            first.end());
  // 0 seconds is read as 1, 900 as 300.
  EXPECT_EQ(first[std::find(first.begin(), first.end(), "-loop") - first.begin() + 5], "1");
  const auto second = fake.call(2);
  EXPECT_EQ(second.back(), (work_folder() / "scene-001.mp4").string());
  EXPECT_NE(std::find(second.begin(), second.end(), "-loop"), second.end());
  // This scene has no voice-over. The filter pads the sound with silence, cuts it at the limited
  // 300 seconds and renumbers the timestamps.
  EXPECT_NE(std::find(second.begin(), second.end(), "apad,atrim=0:300,asetpts=N/SR/TB"),
            second.end());
  const auto third = fake.call(3);
  EXPECT_EQ(third.back(), (work_folder() / "scene-002.mp4").string());
  // The source is still.png here too, so the scene's type and not the file's extension decides
  // whether the input is looped.
  EXPECT_EQ(std::find(third.begin(), third.end(), "-loop"), third.end());

  const auto final_pass = fake.call(4);
  // The first entry is the folder the program ran in, ahead of its arguments.
  EXPECT_EQ(final_pass.front(), work_folder().string());
  // Output goes to a separate name and is moved onto final.mp4 afterwards, so an unfinished video
  // never stands at the final path.
  EXPECT_EQ(final_pass.back(), (project.folder / "renders/rendering.mp4").string());
  // The total uses the limited lengths: 1 + 300 + 3 = 304, where the raw values would give 903.
  EXPECT_NE(std::find(final_pass.begin(), final_pass.end(), "304"), final_pass.end());
  EXPECT_NE(std::find(final_pass.begin(), final_pass.end(),
                      subtitles_filter(request.subtitle_settings, 1080)),
            final_pass.end());
  for (const auto& argument : final_pass)
    EXPECT_EQ(argument.find(project.root.path().string() + "/tool"), std::string::npos);

  // The empty output of the fake final pass is now the final video; the work folder is gone.
  EXPECT_EQ(read_file(project.folder / "renders/final.mp4"), "");
  EXPECT_FALSE(stdfs::exists(project.folder / "renders/rendering.mp4"));
  EXPECT_FALSE(stdfs::exists(work_folder()));
  EXPECT_TRUE(stdfs::exists(fake.program()));
}

TEST_F(AiStoryboardWithFake, a_failed_final_pass_keeps_the_work_folder_its_list_and_the_old_video) {
  RenderRequest request = project.request();
  request.scenes = {image_scene(2, 1, project.assets / "still.png"),
                    image_scene(1, 1, project.assets / "still.png")};
  write_file(project.folder / "subtitles/captions.srt", "1\n00:00:00,000 --> 00:00:01,000\n字\n");
  request.subtitle_settings.enabled = false;
  // Makes run 3 exit with status 1. Runs 1 and 2 are the two clips, so this hits the final pass.
  fake.set("exit-3", "1");

  const Status rendered = render(request);
  ASSERT_FALSE(rendered.has_value());
  EXPECT_EQ(rendered.error().message, kFfmpegFailed);
  EXPECT_EQ(read_file(work_folder() / "concat.txt"),
            "file 'scene-000.mp4'\nfile 'scene-001.mp4'\n");
  // The captions are copied into the work folder even though drawing them is disabled.
  EXPECT_EQ(read_file(work_folder() / "captions.srt"), "1\n00:00:00,000 --> 00:00:01,000\n字\n");
  // Captions disabled: the video is copied, not drawn on.
  const auto final_pass = fake.call(3);
  EXPECT_EQ(std::count(final_pass.begin(), final_pass.end(), "copy"), 2);
  EXPECT_EQ(read_file(project.folder / "renders/final.mp4"), "old final");

  // A later render with the same id works in the same folder.
  ASSERT_TRUE(render(request).has_value());
  // The second render makes runs 4 to 6, so the failure set for run 3 does not touch it, and its
  // success also clears what the first one left.
  EXPECT_FALSE(stdfs::exists(work_folder()));
}

TEST_F(AiStoryboardWithFake, a_final_video_that_cannot_be_replaced_stays_and_the_text_says_why) {
  RenderRequest request = project.request();
  request.scenes = {image_scene(1, 1, project.assets / "still.png")};
  // A non-empty folder where the final video goes: rename(2) cannot replace it.
  request.final_video_path = project.folder / "renders/taken";
  stdfs::create_directories(request.final_video_path / "inside");
  const Status rendered = render(request);
  ASSERT_FALSE(rendered.has_value());
  EXPECT_EQ(rendered.error().message, std::string(kFinalVideoNotSavedPrefix) + "Is a directory");
  EXPECT_TRUE(stdfs::exists(request.final_video_path / "inside"));
}

TEST_F(AiStoryboardWithFake, a_work_folder_that_cannot_be_made_gives_the_system_text) {
  RenderRequest request = project.request();
  request.scenes = {image_scene(1, 1, project.assets / "still.png")};
  // stdfs::remove deletes a folder only when it is empty, so the video goes first.
  stdfs::remove(project.folder / "renders/final.mp4");
  stdfs::remove(project.folder / "renders");
  write_file(project.folder / "renders", "a file");
  const Status rendered = render(request);
  ASSERT_FALSE(rendered.has_value());
  EXPECT_EQ(rendered.error().message, std::string(kWorkFolderFailedPrefix) + "Not a directory");
  // The work folder is made before the first clip, so its failure costs no run.
  EXPECT_EQ(fake.calls(), 0);
}

} // namespace
} // namespace kavro::ai
