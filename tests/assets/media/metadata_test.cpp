/*
 * Runs the background metadata task end to end with the packaged FFmpeg tools. The suite makes its
 * media once; a test copies a file or writes its own, imports it or inserts a record by hand,
 * waits until the jobs are idle and reads the stored record back. The library reaches the tools
 * through shell wrappers that log each start and end, so tests can count runs, measure overlap and
 * slow the tools with a pause file. A test that needs a task to stay waiting holds both permits
 * first and schedules afterwards.
 */
#include "assets/db/asset_store.hpp"
#include "assets/import/import_file.hpp"
#include "assets/library/editing.hpp"
#include "assets/media/metadata_jobs.hpp"
#include "core/json/reader.hpp"
#include "core/process/process.hpp"
#include "tests/assets/support/library_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace kavro::assets {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::kPackagedFfmpeg;
using testing::kPackagedFfprobe;
using testing::sample_asset;

// Runs the packaged FFmpeg with `args`; the fixtures are made fresh for every run of the tests.
void make_with_ffmpeg(std::vector<std::string> args) {
  process::Command command;
  command.program = kPackagedFfmpeg;
  command.args = {"-v", "error", "-nostdin", "-y"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  auto made = process::run_blocking(std::move(command));
  // A tool that ran and failed is explained by its own error output, one that could not be run by
  // the process error.
  ASSERT_TRUE(made && made->status.success())
      << (made ? made->standard_error.bytes : made.error().text());
}

struct PictureSize {
  int width = 0;
  int height = 0;
  std::string codec;
};

// Asks the packaged ffprobe directly and not through the logging wrapper, so these checks never
// count in runs_of. A failed probe gives zero sizes and an empty codec, which then fail the
// caller's expectations.
PictureSize probe_picture(const stdfs::path& file) {
  process::Command command;
  command.program = kPackagedFfprobe;
  command.args = {"-v", "error", "-show_streams", "-of", "json", file.string()};
  auto output = process::run_blocking(std::move(command));
  if (!output || !output->status.success())
    return {};
  auto report = json::parse(output->standard_output.bytes);
  if (!report)
    return {};
  const auto& stream = report->at("streams").at(0);
  return {stream.at("width").get<int>(), stream.at("height").get<int>(),
          stream.at("codec_name").get<std::string>()};
}

class MetadataTest : public testing::LibraryFixture {
protected:
  // Runs once before the first test. Tests work on copies made by copy_fixture, so the shared
  // files stay as they are made here.
  static void SetUpTestSuite() {
    ASSERT_TRUE(stdfs::exists(kPackagedFfmpeg)) << "the build assembles the vendor folder";
    fixtures = new kavro::testing::TempFolder();
    const auto at = [](const char* name) { return (fixtures->path() / name).string(); };
    // The sound is the second input but is mapped first, so it becomes stream 0 and the picture
    // stream 1. Code that simply took stream 0 would find no picture size.
    make_with_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=1", "-f", "lavfi",
                      "-i", "sine=frequency=440:duration=1", "-map", "1:a", "-map", "0:v", "-c:v",
                      "libopenh264", "-c:a", "aac", "-shortest", at("audio-first.mp4")});
    make_with_ffmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=800x600:rate=1", "-frames:v", "1", at("picture.png")});
    make_with_ffmpeg(
        {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac", at("tone.m4a")});
  }
  static void TearDownTestSuite() {
    delete fixtures;
    fixtures = nullptr;
  }

  void configure(AssetLibrarySettings& settings) override {
    // Wrappers that log every start and end, then run the packaged tools.
    tools = temp / "tools";
    // SetUp calls this before the library exists, but temp is already there as a member of the
    // fixture.
    stdfs::create_directories(tools);
    tool_log = temp / "tools.log";
    for (const auto& [name, real] :
         {std::pair{"ffmpeg", kPackagedFfmpeg}, std::pair{"ffprobe", kPackagedFfprobe}}) {
      const stdfs::path wrapper = tools / name;
      // Streaming a path writes it in double quotes, which is what the shell script needs around
      // the log, the pause file and the tool. The pause is read anew at each run, and a missing
      // file means 0 seconds. The exit code is saved in rc before the last echo would replace it,
      // so the library sees the real tool's result. The stream is a temporary and closes at the
      // end of the statement, before the script is made executable.
      std::ofstream(wrapper) << "#!/bin/sh\n"
                             << "echo \"start $(date +%s%N) " << name << " $*\" >> " << tool_log
                             << "\n"
                             << "sleep $(cat " << (temp / "pause") << " 2>/dev/null || echo 0)\n"
                             << real << " \"$@\"\nrc=$?\n"
                             << "echo \"end $(date +%s%N) " << name << "\" >> " << tool_log
                             << "\nexit $rc\n";
      ::chmod(wrapper.c_str(), 0755);
    }
    // Only the ffmpeg wrapper is named; the tests expect the ffprobe wrapper beside it in the same
    // folder to be used too.
    settings.media_runtime = [this]() -> Result<stdfs::path> { return tools / "ffmpeg"; };
  }

  // Gives the record as the import answered it, parsed back from its JSON. Use stored() to see
  // what the metadata task made of it later.
  Asset import(const stdfs::path& file, bool force = false) {
    auto answer = import_asset_file(library->settings(), library->database(), library->metadata(),
                                    file.string(), kSourceManualImport, {}, force);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    if (!answer)
      return {};
    return *parse_asset_json(json::write_compact(answer->at("asset")));
  }
  stdfs::path copy_fixture(const char* name, const std::string& as) {
    const stdfs::path target = media / as;
    // This throws when the target exists, so each copy within a test needs a name of its own.
    stdfs::copy_file(fixtures->path() / name, target);
    return target;
  }
  stdfs::path thumbnails() const { return root / "asset-publish/thumbnails"; }

  std::vector<std::string> tool_lines() {
    // Before the first tool run there is no log, and the result is then simply empty.
    std::ifstream in(tool_log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  std::size_t runs_of(std::string_view tool) {
    const auto lines = tool_lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      // The spaces around the name keep a path among the arguments, such as one with an ffmpeg
      // folder, from being taken for the tool.
      return l.starts_with("start ") && l.find(" " + std::string(tool) + " ") != std::string::npos;
    }));
  }
  // The most tool runs that were under way at one moment.
  std::size_t most_at_once() {
    // Each start counts +1 and each end -1 at its time stamp. Starts at 10 and 20 with ends at 30
    // and 40 give 1, 2, 1, 0, so the answer is 2.
    std::vector<std::pair<long long, int>> events;
    for (const std::string& line : tool_lines()) {
      std::istringstream words(line);
      std::string kind;
      long long stamp = 0;
      words >> kind >> stamp;
      events.emplace_back(stamp, kind == "start" ? 1 : -1);
    }
    // Two wrappers may append in another order than they read the clock, so the lines are sorted
    // by stamp. At equal stamps -1 comes before +1, so a run that ends just as another starts is
    // no overlap.
    std::sort(events.begin(), events.end());
    int running = 0;
    int most = 0;
    for (const auto& [stamp, change] : events)
      most = std::max(most, running += change);
    return static_cast<std::size_t>(most);
  }
  // Holds both permits, so scheduled tasks wait.
  async::SemaphorePermit hold_permits() {
    // This does not wait, so both permits must be free when it is called. The caller keeps the
    // result in a block, and the end of that block lets the tasks go on.
    auto permits = library->metadata().permits().try_acquire(2);
    EXPECT_TRUE(permits);
    return std::move(*permits);
  }

  static inline kavro::testing::TempFolder* fixtures = nullptr;
  stdfs::path tools;
  stdfs::path tool_log;
};

TEST_F(MetadataTest, an_audio_first_mp4_takes_the_video_stream_and_gets_a_thumbnail) {
  const Asset imported = import(copy_fixture("audio-first.mp4", "clip.mp4"));
  ASSERT_TRUE(wait_idle());
  const Asset asset = stored(imported.id);
  EXPECT_EQ(asset.status, kStatusReady);
  // Stream 0 is sound and has no size, so these values can only come from the stream behind it.
  EXPECT_EQ(asset.width, 640u);
  EXPECT_EQ(asset.height, 360u);
  EXPECT_EQ(asset.codec, "h264");
  ASSERT_TRUE(asset.duration);
  EXPECT_NEAR(*asset.duration, 1.0, 0.1);
  const stdfs::path thumbnail = thumbnails() / (imported.id + ".png");
  EXPECT_EQ(asset.thumbnail_path, thumbnail.string());
  const PictureSize picture = probe_picture(thumbnail);
  EXPECT_EQ(picture.codec, "png");
  // 640x360 is halved to reach a width of 320, which gives a height of 180.
  EXPECT_EQ(picture.width, 320);
  EXPECT_EQ(picture.height, 180);
  EXPECT_FALSE(stdfs::exists(thumbnails() / (imported.id + ".part.png")));
  EXPECT_EQ(asset.updated_at, imported.updated_at) << "the task leaves updatedAt alone";
}

TEST_F(MetadataTest, a_picture_thumbnail_fits_in_320_by_320) {
  const Asset imported = import(copy_fixture("picture.png", "picture.png"));
  kavro::testing::write_file(thumbnails() / (imported.id + ".png"), "left by an earlier run");
  ASSERT_TRUE(wait_idle());
  const Asset asset = stored(imported.id);
  EXPECT_EQ(asset.status, kStatusReady);
  EXPECT_EQ(asset.width, 800u);
  EXPECT_EQ(asset.height, 600u);
  // The width is the limiting side: 800 to 320 is a factor of 0.4, and 600 times 0.4 is 240.
  const PictureSize picture = probe_picture(*asset.thumbnail_path);
  EXPECT_EQ(picture.width, 320) << "the earlier thumbnail was replaced";
  EXPECT_EQ(picture.height, 240);
}

TEST_F(MetadataTest, audio_gets_its_codec_but_no_picture_size_and_no_thumbnail) {
  const Asset imported = import(copy_fixture("tone.m4a", "tone.m4a"));
  ASSERT_TRUE(wait_idle());
  const Asset asset = stored(imported.id);
  EXPECT_EQ(asset.status, kStatusReady);
  EXPECT_EQ(asset.codec, "aac");
  EXPECT_FALSE(asset.width || asset.height || asset.thumbnail_path);
  // The codec comes from the probe alone; no thumbnail run is even started for sound.
  EXPECT_EQ(runs_of("ffmpeg"), 0u);
}

TEST_F(MetadataTest, a_file_the_probe_cannot_read_becomes_unreadable_and_leaves_no_part_file) {
  const Asset imported = import(write_media("broken.mp4", "this is no video at all"));
  ASSERT_TRUE(wait_idle());
  const Asset asset = stored(imported.id);
  EXPECT_EQ(asset.status, kStatusUnreadable);
  EXPECT_FALSE(asset.thumbnail_path);

  // The second half imitates a task that was cut short: a record still marked checking, with a
  // half-written thumbnail beside it. The new task fails at the probe and must still remove that
  // file.
  Asset left = sample_asset("left.mp4");
  left.kind = std::string(kKindVideo);
  left.status = std::string(kStatusChecking);
  left.original_path = write_media("left.mp4", "neither").string();
  insert(left);
  stdfs::create_directories(thumbnails());
  kavro::testing::write_file(thumbnails() / (left.id + ".part.png"), "half written");
  library->metadata().schedule(left.id);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(stored(left.id).status, kStatusUnreadable);
  EXPECT_FALSE(stdfs::exists(thumbnails() / (left.id + ".part.png")));
}

TEST_F(MetadataTest, text_assets_are_never_probed_unless_their_file_is_refused) {
  const Asset text = import(write_media("notes.txt", "hello"));
  ASSERT_TRUE(wait_idle());
  // The whole record is compared, so any field changed after the import would show.
  EXPECT_EQ(stored(text.id), text);

  Asset gone = sample_asset("gone.srt");
  gone.kind = std::string(kKindSubtitle);
  // No file is ever written at this path, so the task has to refuse it before any probe.
  gone.original_path = (media / "gone.srt").string();
  insert(gone);
  library->metadata().schedule(gone.id);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(stored(gone.id).status, kStatusUnreadable);
  EXPECT_EQ(runs_of("ffprobe"), 0u);
}

TEST_F(MetadataTest, never_more_than_two_tools_at_once_and_only_local_files_open) {
  // Every tool run now lasts at least 0.2 seconds, long enough for runs to overlap in the log.
  kavro::testing::write_file(temp / "pause", "0.2");
  std::vector<std::string> ids;
  // The five copies hold the same bytes and are imported with force; a probe and a thumbnail run
  // are expected for each.
  for (int i = 0; i < 5; ++i)
    ids.push_back(
        import(copy_fixture("audio-first.mp4", "clip" + std::to_string(i) + ".mp4"), true).id);
  ASSERT_TRUE(wait_idle());
  for (const std::string& id : ids)
    EXPECT_EQ(stored(id).status, kStatusReady);
  EXPECT_EQ(runs_of("ffprobe"), 5u);
  EXPECT_EQ(runs_of("ffmpeg"), 5u);
  // Equality checks both sides: 3 would break the limit, and 1 would mean the tasks never ran side
  // by side.
  EXPECT_EQ(most_at_once(), 2u);
  for (const std::string& line : tool_lines()) {
    if (!line.starts_with("start "))
      continue;
    // The space after the word makes the list exactly file, so a longer list would not match.
    // FFmpeg applies an option to the input that follows it, so the option has to stand before the
    // path. Thumbnails lie under root and not under media, so the search finds the input and not
    // the output.
    const auto whitelist = line.find("-protocol_whitelist file ");
    const auto input = line.find(media.string());
    EXPECT_NE(whitelist, std::string::npos) << line;
    EXPECT_LT(whitelist, input) << line;
  }
}

TEST_F(MetadataTest, a_task_cancelled_while_it_waits_runs_no_tool) {
  Asset waiting = sample_asset("waiting.mp4");
  waiting.kind = std::string(kKindVideo);
  waiting.status = std::string(kStatusChecking);
  waiting.original_path = copy_fixture("audio-first.mp4", "waiting.mp4").string();
  insert(waiting);
  Asset deleted = waiting;
  // The second record differs from the first only in its id and shares its file.
  deleted.id = sample_asset("x").id;
  insert(deleted);
  {
    auto permits = hold_permits();
    library->metadata().schedule(waiting.id);
    library->metadata().schedule(waiting.id);
    library->metadata().schedule(deleted.id);
    library->metadata().schedule("not-a-uuid");
    EXPECT_EQ(library->metadata().pending(), 2u) << "one task per id, none for a non-UUID";
    // The row goes away while its task is still waiting for a permit.
    ASSERT_TRUE(db([&](sqlite::Database& connection) -> Status {
      if (!connection.execute("DELETE FROM assets WHERE id=?", deleted.id))
        return fail("delete");
      return {};
    }));
    library->metadata().cancel(waiting.id);
    library->metadata().cancel(deleted.id);
    // Both permits are still held here, so the jobs can become idle only if cancelled tasks leave
    // without one.
    ASSERT_TRUE(wait_idle()) << "cancelled tasks end without a permit";
  }
  EXPECT_EQ(stored(waiting.id).status, kStatusMetadataCancelled);
  // Storing the cancelled status must not bring the deleted row back.
  EXPECT_EQ(count("SELECT count(*) FROM assets WHERE id=?", deleted.id), 0);
  EXPECT_TRUE(tool_lines().empty());

  library->metadata().schedule(waiting.id);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(stored(waiting.id).status, kStatusReady) << "an id can be scheduled again";
}

// The probe would sleep ten minutes before it runs: only the stop ends the task within the hang
// limit, and the task has stored its status and left the map when it is seen idle.
TEST_F(MetadataTest, a_cancel_ends_a_running_probe_at_once) {
  Asset asset = sample_asset("slow.mp4");
  asset.kind = std::string(kKindVideo);
  asset.status = std::string(kStatusChecking);
  asset.original_path = copy_fixture("audio-first.mp4", "slow.mp4").string();
  insert(asset);
  kavro::testing::write_file(temp / "pause", "600");
  library->metadata().schedule(asset.id);
  // Waits for the logged start, so that the cancel meets a running process and not a task still in
  // the queue.
  ASSERT_TRUE(eventually([&] { return runs_of("ffprobe") == 1; }));
  library->metadata().cancel(asset.id);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(stored(asset.id).status, kStatusMetadataCancelled);
  // The wrapper logs its start before the pause and its end after the tool, so a single line means
  // it was stopped in between.
  EXPECT_EQ(tool_lines().size(), 1u) << "the probe never ran to its end";
  EXPECT_EQ(runs_of("ffmpeg"), 0u);
}

TEST_F(MetadataTest, edits_made_while_the_task_waits_survive_its_store) {
  Asset asset = sample_asset("clip.mp4");
  asset.kind = std::string(kKindVideo);
  asset.status = std::string(kStatusChecking);
  asset.original_path = copy_fixture("audio-first.mp4", "clip.mp4").string();
  insert(asset);
  {
    // While the permits are held the task cannot finish, so the edit surely lands before its
    // store. A task that wrote back a record read before the edit would undo the new name, tags
    // and favourite.
    auto permits = hold_permits();
    library->metadata().schedule(asset.id);
    ASSERT_TRUE(db([&](sqlite::Database& connection) {
      return edit_asset(connection, "renamed", {"kept"}, asset.id, true);
    }));
  }
  ASSERT_TRUE(wait_idle());
  const Asset after = stored(asset.id);
  EXPECT_EQ(after.status, kStatusReady);
  EXPECT_EQ(after.name, "renamed");
  EXPECT_EQ(after.tags, std::vector<std::string>{"kept"});
  EXPECT_TRUE(after.favorite);
  // The width shows that the task did store its own facts beside the edit.
  EXPECT_EQ(after.width, 640u);
}

TEST_F(MetadataTest, opening_the_database_resumes_assets_left_checking) {
  Asset asset = sample_asset("clip.mp4");
  asset.kind = std::string(kKindVideo);
  asset.status = std::string(kStatusChecking);
  asset.original_path = copy_fixture("audio-first.mp4", "clip.mp4").string();
  insert(asset);
  // The insert itself went through the library's open connection, so the row came too late for the
  // pass that resumes work on opening.
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(stored(asset.id).status, kStatusChecking) << "nothing scheduled it in this run";

  // The next run of the program: a library of its own over the same root.
  async::Runtime next_runtime{async::RuntimeOptions{2, 4}};
  AssetLibrarySettings settings = library->settings();
  // The copied settings still point to the fixture's runtime, while the root slot stays shared so
  // that both libraries use one database file.
  settings.runtime = &next_runtime;
  AssetLibrary next_run(std::move(settings));
  ASSERT_TRUE(fetch_asset(asset.id, next_run.database())) << "its first call opens";
  // wait_idle watches only the fixture's library, so the jobs of this one are polled here.
  EXPECT_TRUE(eventually([&] { return next_run.metadata().pending() == 0; }));
  EXPECT_EQ(stored(asset.id).status, kStatusReady);
  // The runtime stops before next_run is destroyed, the same order as in TearDown.
  next_runtime.shutdown();
}

} // namespace
} // namespace kavro::assets
