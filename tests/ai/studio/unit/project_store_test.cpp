/*
 * Runs the project store against real folders and checks what saving, loading, listing and
 * deleting leave behind. A test builds an AiProject with the fixture, passes it to save_project,
 * and compares the returned project, the files on disk or the recorded imports with fixed
 * expectations. The returned project matters because saving sorts the scenes and rebuilds the
 * timeline, so derived values are read from it and not from the input. Refusals are checked twice,
 * by their message and by the absence of side effects.
 */
#include "ai/studio/project_store.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::write_file;

class AiProjectStore : public testing::AiServiceFixture {};

// Takes a piece of text and not a char, because a character such as 题 is several bytes long in
// UTF-8 and the fill constructor of std::string repeats single bytes.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i)
    text += piece;
  return text;
}

// A project whose pretty document is exactly `bytes` long, padded through its brief.
AiProject project_of_size(std::size_t bytes) {
  // The size is exact only while project() comes with an empty brief, since base is measured
  // before the brief is replaced. Each 'b' adds one byte because JSON does not escape it. `bytes`
  // must be at least base, or the unsigned subtraction wraps to a huge length.
  AiProject made = testing::AiServiceFixture::project();
  const std::size_t base = write_ai_project_pretty(made).size();
  made.brief = std::string(bytes - base, 'b');
  return made;
}

TEST_F(AiProjectStore, save_checks_each_rule_at_its_boundary) {
  struct Case {
    std::string what;
    std::function<void(AiProject&)> change;
    std::string error; // empty: saved
  };
  const std::string invalid(kProjectInvalid);
  // Limits are tested in pairs, the last accepted value next to the first refused one. The title
  // limit counts characters: 120 times 题 is 360 bytes in UTF-8 and still saves. The ideographic
  // space U+3000 counts as blank. The 200 scenes are copies with the same id and order, so neither
  // has to be unique for a save.
  const std::vector<Case> cases = {
      {"blank title", [](AiProject& p) { p.title = " \t\u3000"; }, invalid},
      {"120 CJK characters", [](AiProject& p) { p.title = repeated("题", 120); }, ""},
      {"121 CJK characters", [](AiProject& p) { p.title = repeated("题", 121); }, invalid},
      {"200 scenes", [](AiProject& p) { p.scenes.assign(200, scene("s", 0, 1)); }, ""},
      {"201 scenes", [](AiProject& p) { p.scenes.assign(201, scene("s", 0, 1)); }, invalid},
      {"duration 4", [](AiProject& p) { p.requested_duration = 4; }, invalid},
      {"duration 5", [](AiProject& p) { p.requested_duration = 5; }, ""},
      {"duration 300", [](AiProject& p) { p.requested_duration = 300; }, ""},
      {"duration 301", [](AiProject& p) { p.requested_duration = 301; }, invalid},
      {"ratio 9:16 with a blank", [](AiProject& p) { p.aspect_ratio = "9:16 "; }, invalid},
      {"ratio 4:3", [](AiProject& p) { p.aspect_ratio = "4:3"; }, invalid},
      {"ratio 16:9", [](AiProject& p) { p.aspect_ratio = "16:9"; }, ""},
      {"id no UUID", [](AiProject& p) { p.id = "abc"; }, invalid},
      {"id in braces", [](AiProject& p) { p.id = "{" + p.id + "}"; }, ""},
      {"music volume infinite",
       [](AiProject& p) {
         // JSON has no number for infinity or NaN, so such a value could not be written and read
         // back.
         p.music = MusicSettings{"/m.mp3", std::numeric_limits<float>::infinity(), 0, 1};
       },
       invalid},
      {"music fade not a number",
       [](AiProject& p) {
         p.music = MusicSettings{"/m.mp3", 0.5F, 0, std::numeric_limits<float>::quiet_NaN()};
       },
       invalid},
      {"document of 20 MiB", [](AiProject& p) { p = project_of_size(kMaxProjectJsonBytes); }, ""},
      {"document of 20 MiB and a byte",
       [](AiProject& p) { p = project_of_size(kMaxProjectJsonBytes + 1); },
       std::string(kProjectTooLarge)},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh valid project with an id of its own. A shared one would carry
    // changes from row to row, and the folder of an earlier successful save would spoil the check
    // that a refused save leaves none.
    AiProject candidate = project();
    c.change(candidate);
    const auto saved = save_project(candidate, environment);
    if (c.error.empty()) {
      EXPECT_TRUE(saved) << c.what << ": " << saved.error().message;
      EXPECT_TRUE(stdfs::is_regular_file(document_of(candidate.id))) << c.what;
    } else {
      // Asserted and not just expected, because the next line reads error(), which a successful
      // result does not hold.
      ASSERT_FALSE(saved) << c.what;
      EXPECT_EQ(saved.error().message, c.error) << c.what;
      // A refusal has to come before the first folder is created, so not even an empty project
      // folder remains.
      EXPECT_FALSE(stdfs::exists(folder_of(candidate.id))) << c.what;
    }
  }
}

TEST_F(AiProjectStore, scenes_are_sorted_by_order_keeping_equal_orders_in_place) {
  // The orders come in as 3, 1, 2, 1. Both scenes of order 1 move to the front and a1 stays ahead
  // of a2, which needs a stable sort.
  AiProject made =
      project({scene("c", 3, 1), scene("a1", 1, 1), scene("b", 2, 1), scene("a2", 1, 1)});
  const auto saved = save_project(made, environment);
  ASSERT_TRUE(saved);
  std::vector<std::string> ids;
  for (const AiScene& s : saved->scenes)
    ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2", "b", "c"}));
  // Loading again shows that the sorted order went into the document and not only into the
  // returned value.
  EXPECT_EQ(load_project(made.id, environment).value().scenes, saved->scenes);
}

TEST_F(AiProjectStore, timeline_and_captions_follow_the_scene_lengths) {
  // Three scenes cover the special cases: a length of 0 with a line break in the caption, a video
  // scene that has only an image and a blank caption, and a scene with a finished video.
  AiScene first = scene("s0", 0, 0, "第一\r\n行");
  first.image_path = "/img/0.png";
  AiScene second = scene("s1", 1, 5, "  ");
  second.visual_type = "video";
  second.image_path = "/img/1.png";
  second.audio_path = "/audio/1.mp3";
  AiScene third = scene("s2", 2, 7, "third");
  third.visual_type = "video";
  third.video_path = "/video/2.mp4";
  AiProject made = project({first, second, third});
  made.aspect_ratio = "16:9";
  made.music = MusicSettings{"/music/bgm.mp3", 0.15F, 0, 1};
  // This clip belongs to no scene and must be gone afterwards, which shows that the timeline is
  // rebuilt on each save and not extended.
  made.timeline.push_back(TimelineClip{"stale", "", "visual", 9, 9, "", "1:1"});

  const auto saved = save_project(made, environment);
  ASSERT_TRUE(saved);
  // Starts are running sums of the lengths, where 0 counts as 1 second: s0 starts at 0, s1 at 1,
  // s2 at 1 + 5 = 6, and the music spans 6 + 7 = 13. A voice clip appears only where there is an
  // audio path. s1 is of type video without a video, so its visual clip has an empty source and
  // does not fall back to the image.
  const std::vector<TimelineClip> expected = {
      {"visual:s0", "s0", "visual", 0, 1, "/img/0.png", "16:9"},
      {"subtitle:s0", "s0", "subtitle", 0, 1, "第一\r\n行", "16:9"},
      {"visual:s1", "s1", "visual", 1, 5, "", "16:9"},
      {"voice:s1", "s1", "voice", 1, 5, "/audio/1.mp3", "16:9"},
      {"subtitle:s1", "s1", "subtitle", 1, 5, "  ", "16:9"},
      {"visual:s2", "s2", "visual", 6, 7, "/video/2.mp4", "16:9"},
      {"subtitle:s2", "s2", "subtitle", 6, 7, "third", "16:9"},
      {"music:local", "", "music", 0, 13, "/music/bgm.mp3", "16:9"},
  };
  EXPECT_EQ(saved->timeline, expected);
  // The blank caption of s1 gets no cue, yet its 5 seconds still count, so the next cue is number
  // 2 and starts at 6 seconds. The line break inside the first caption becomes one space here,
  // while the timeline keeps the text as it was.
  const std::string captions = "1\n00:00:00,000 --> 00:00:01,000\n第一 行\n\n"
                               "2\n00:00:06,000 --> 00:00:13,000\nthird\n\n";
  EXPECT_EQ(read_file(folder_of(made.id) / "subtitles/captions.srt"), captions);
  for (const char* sub : {"assets/images", "assets/audio", "assets/videos", "renders"})
    EXPECT_TRUE(stdfs::is_directory(folder_of(made.id) / sub)) << sub;

  // Saving what was saved changes neither the document nor the captions.
  const std::string document = read_file(document_of(made.id));
  ASSERT_TRUE(save_project(*saved, environment));
  EXPECT_EQ(read_file(document_of(made.id)), document);
  EXPECT_EQ(read_file(folder_of(made.id) / "subtitles/captions.srt"), captions);
  EXPECT_EQ(build_srt(saved->scenes), captions);
}

TEST_F(AiProjectStore, sums_past_the_32_bit_range_stop_at_its_largest_value) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Scene b starts at 4294967294. Adding its 5 seconds would wrap to 3 in 32 bits, so the end is
  // held at 4294967295 instead.
  AiProject made = project({scene("a", 0, kMax - 1, "a"), scene("b", 1, 5, "b")});
  made.music = MusicSettings{"/m.mp3", 0.15F, 0, 1};
  const auto saved = save_project(made, environment);
  ASSERT_TRUE(saved);
  // Index 2 is the visual clip of b, after the visual and the subtitle clip of a.
  EXPECT_EQ(saved->timeline[2].start_seconds, kMax - 1);
  EXPECT_EQ(saved->timeline.back().duration_seconds, kMax);
  // 4294967294 seconds are 1193046 hours and 1694 seconds, which is 28:14. The cue is one second
  // long because its end is held at the maximum.
  EXPECT_NE(build_srt(saved->scenes).find("1193046:28:14,000 --> 1193046:28:15,000\nb"),
            std::string::npos);
}

TEST_F(AiProjectStore, existing_media_and_captions_go_to_the_asset_library_in_order) {
  stdfs::create_directories(temp / "media");
  write_file(temp / "media/image.png", "png");
  write_file(temp / "media/final.mp4", "mp4");
  AiScene with_media = scene("s", 0, 1, "caption");
  with_media.image_path = (temp / "media/image.png").string();
  // This file is never written. A path without a file is left out of the imports and does not fail
  // the save.
  with_media.audio_path = (temp / "media/missing.mp3").string();
  AiProject made = project({with_media});
  made.final_video_path = (temp / "media/final.mp4").string();
  ASSERT_TRUE(save_project(made, environment));
  const std::string owner = " @" + made.id;
  // The recorded order is scene media, then the final video, then the captions, each entry with
  // the id of the owning project.
  EXPECT_EQ(
      imports->files(),
      (std::vector<std::string>{(temp / "media/image.png").string() + owner,
                                (temp / "media/final.mp4").string() + owner,
                                (folder_of(made.id) / "subtitles/captions.srt").string() + owner}));
}

TEST_F(AiProjectStore, list_is_newest_first_and_skips_folders_without_a_document) {
  AiProject older = project();
  older.updated_at = "2026-12-01T00:00:00+00:00";
  AiProject newer = project();
  newer.updated_at = "2026-12-02T00:00:00+00:00";
  // The older project is saved first, so a list in order of saving would come out the wrong way
  // round.
  ASSERT_TRUE(save_project(older, environment));
  ASSERT_TRUE(save_project(newer, environment));
  stdfs::create_directories(projects() / "empty-folder");
  write_file(projects() / "loose-file", "x");
  const auto listed = list_projects(environment);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, newer.id);
  EXPECT_EQ((*listed)[1].id, older.id);
}

TEST_F(AiProjectStore, a_damaged_document_fails_the_list_with_its_path_and_stays_as_it_was) {
  ASSERT_TRUE(save_project(project(), environment));
  const std::string id = Uuid::new_v4().to_string();
  stdfs::create_directories(folder_of(id));
  // The closing brace is absent, so the text cannot be parsed. The intact project saved beside it
  // does not help: the list fails as a whole and does not drop the bad entry.
  const std::string damaged = "{\"id\": \"broken\"";
  write_file(document_of(id), damaged);
  const auto listed = list_projects(environment);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message,
            std::string(kProjectFileDamagedPrefix) + document_of(id).string());
  EXPECT_EQ(read_file(document_of(id)), damaged);
  const auto loaded = load_project(id, environment);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, kProjectDamaged);
}

TEST_F(AiProjectStore, ids_are_checked_before_any_file_and_missing_files_give_the_system_text) {
  // Joined to the projects folder, "../escape" would lead out of it, so the id has to be refused
  // before it becomes part of a path.
  for (const char* bad : {"abc", "", "../escape"}) {
    EXPECT_EQ(load_project(bad, environment).error().message, kInvalidProjectId) << bad;
    EXPECT_EQ(delete_project(bad, environment).error().message, kInvalidProjectId) << bad;
  }
  // Must be checked before the list below, because by the end of this test the projects folder
  // exists although nothing was saved.
  EXPECT_FALSE(stdfs::exists(projects()));
  const std::string absent = Uuid::new_v4().to_string();
  EXPECT_EQ(load_project(absent, environment).error().message, "No such file or directory");
  // Deleting what is not there counts as success, so a repeated delete does no harm, whereas
  // loading it is an error.
  EXPECT_TRUE(delete_project(absent, environment));
  const auto listed = list_projects(environment);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(stdfs::is_directory(projects()));
}

TEST_F(AiProjectStore, delete_removes_the_folder_but_not_what_a_link_inside_points_to) {
  AiProject made = project();
  ASSERT_TRUE(save_project(made, environment));
  write_file(temp / "outside.txt", "keep");
  // Recursive removal has to delete the link itself. Following it would take outside.txt along,
  // which lies outside the project.
  stdfs::create_symlink(temp / "outside.txt", folder_of(made.id) / "assets/link");
  ASSERT_TRUE(delete_project(made.id, environment));
  EXPECT_FALSE(stdfs::exists(folder_of(made.id)));
  EXPECT_EQ(read_file(temp / "outside.txt"), "keep");
}

} // namespace
} // namespace kavro::ai
