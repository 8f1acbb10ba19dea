/*
 * Runs download jobs against a local media origin and checks how playlists, fragment lists and
 * merges turn into one MP4. Test media is made with the real FFmpeg, served from `root()`, and
 * fetched either by a whole job run or by a direct call of the fragment list download. Each test
 * then compares the stored job, the files left in the save folder and the requests the origin
 * recorded. The engine tests replace FFmpeg with shell scripts, to bring about exits, hangs and
 * cancels on demand; their settings must be changed before the runner is made.
 */
#include "download/media/fragment_list.hpp"
#include "download/media/merge.hpp"
#include "download/net/hls_playlist.hpp"
#include "tests/download/net/download_net_fixture.hpp"
#include "tests/support/waiting.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kavro::download {
namespace {

namespace stdfs = std::filesystem;
using async::testing::block_on;
using kavro::testing::read_file;
using kavro::testing::write_file;
using testing::MediaOrigin;

// A process that is gone or only waits to be reaped.
bool merge_test_process_ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  // With no stat file to read, the process has already been reaped.
  if (!std::getline(stat, line))
    return true;
  // The process name stands in parentheses and may itself hold spaces or a `)`, so the last one is
  // searched for. The state letter comes two characters later: in `123 (sleep) Z 1` the
  // parenthesis is at 10 and the `Z` of a zombie at 12.
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

class DownloadMerge : public testing::DownloadNetFixture {
protected:
  void SetUp() override {
    DownloadNetFixture::SetUp();
    if (IsSkipped())
      return;
    // The playlists and segments of the tests below are written here, by FFmpeg or by hand.
    stdfs::create_directories(root() / "hls");
  }

  // `seconds` of a test picture and tone, encoded with the given video and audio arguments.
  void make_media(const stdfs::path& file, int seconds, std::vector<std::string> codecs) {
    // The picture is input 0 and the tone input 1, which is what `-map 0:v` and `-map 1:a` in the
    // callers refer to.
    std::vector<std::string> args = {
        "-v", "error",
        "-f", "lavfi",
        "-i", "testsrc=duration=" + std::to_string(seconds) + ":size=64x48:rate=10",
        "-f", "lavfi",
        "-i", "sine=duration=" + std::to_string(seconds)};
    // FFmpeg applies output options to the output file that follows them, so the codecs go after
    // both inputs and before the file name.
    args.insert(args.end(), codecs.begin(), codecs.end());
    args.push_back(file.string());
    run_tool(std::move(args));
  }
  // A finished HLS playlist of three one-second transport stream segments under /hls.
  void make_hls() {
    // At 10 frames a second, `-g 10` puts a key frame at each second. Segments can only be cut at
    // key frames, so this is what lets `-hls_time 1` make three segments, `seg0.ts` to `seg2.ts`,
    // out of three seconds.
    make_media(root() / "hls/index.m3u8", 3,
               {"-c:v", "libopenh264", "-g", "10", "-c:a", "aac", "-f", "hls", "-hls_time", "1",
                "-hls_playlist_type", "vod", "-hls_segment_filename",
                (root() / "hls/seg%d.ts").string()});
  }
  // The selected source is what sends a job through the merge instead of a plain download of its
  // link.
  Job merge_job(std::string url, std::string name) {
    Job job = new_job(std::move(url), std::move(name));
    job.source = testing::selection_of(job.url, "360p");
    return job;
  }
  // Puts a changed copy in place of the shared settings, so a runner made earlier keeps the ones
  // it was given. Call it before making the runner that should see the change.
  void change_settings(const std::function<void(RunnerSettings&)>& change) {
    auto changed = std::make_shared<RunnerSettings>(*settings);
    change(*changed);
    settings = changed;
  }
  // Calls the fragment download directly, with no runner around it: no merge follows, and the part
  // file stays for the test to look at. The job's guard supplies the stop token, so it must live
  // until the call returns.
  Status fetch_fragments(std::vector<Fragment> fragments, const Job& job,
                         const async::JobGuard& flag, const stdfs::path& part) {
    const ListSettings list{settings->network, settings->stream};
    return block_on(runtime, download_segments(std::move(fragments), part, job.id,
                                               flag.stop_token(), service.media_context, list));
  }
  // The requested paths in the order the origin recorded them, once `count` requests have come in.
  std::vector<std::string> targets(const MediaOrigin& origin, std::size_t count) {
    std::vector<std::string> seen;
    for (const json::Value& record : wait_records(origin, count))
      seen.push_back(record.at("target").get<std::string>());
    return seen;
  }
};

TEST_F(DownloadMerge, a_finished_playlist_is_fetched_in_order_and_remuxed_to_mp4) {
  make_hls();
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  Job job = new_job(origin.base() + "/hls/index.m3u8", "hls.mp4");
  job.hls = true;
  // A leftover count that the run has to drop; see the check of `done.bytes` below.
  job.bytes = 12345;
  const Job done = run(job, add_job(job));
  ASSERT_EQ(done.state, job_state::kCompleted) << done.error.value_or("");
  EXPECT_EQ(stream_codecs(job.path), (std::vector<std::string>{"video:h264", "audio:aac"}));
  // Only the segments are added up: the bytes of the playlist itself are not part of the job's
  // count.
  std::uint64_t segment_bytes = 0;
  for (int i = 0; i < 3; ++i)
    segment_bytes += stdfs::file_size(root() / ("hls/seg" + std::to_string(i) + ".ts"));
  // Counted from zero: the stale count of an earlier run is not part of this one.
  EXPECT_EQ(done.bytes, segment_bytes);
  EXPECT_FALSE(done.resumeSupported);
  EXPECT_TRUE(done.mediaInfo.has_value());
  EXPECT_EQ(done.phase, std::nullopt);
  EXPECT_EQ(part_files_left(job), std::vector<std::string>{});
  EXPECT_EQ(imports, std::vector<std::string>{job.path + " VIDEO_DOWNLOAD"});
  // One request for the playlist, then one for each segment in playlist order.
  EXPECT_EQ(targets(origin, 4), (std::vector<std::string>{"/hls/index.m3u8", "/hls/seg0.ts",
                                                          "/hls/seg1.ts", "/hls/seg2.ts"}));
}

TEST_F(DownloadMerge, refused_playlists_fetch_no_segment) {
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  // The segment exists, so a request for it would be answered; only the refusal of the playlist
  // keeps it from being fetched.
  write_file(root() / "hls/seg0.ts", std::string(376, 'G'));
  const std::string segment = "#EXTINF:1,\nseg0.ts\n";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // Each playlist has one fault. The master list has an end mark but names a variant stream and no
  // segment durations, and is refused with the same text as a live list without an end mark. The
  // private one is complete, but its segment lies on a private network address. The empty one is
  // finished and has no segments at all.
  const std::vector<Case> cases = {
      {"master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nseg0.ts\n#EXT-X-ENDLIST\n",
       std::string(kUnfinishedPlaylist)},
      {"live.m3u8", "#EXTM3U\n" + segment, std::string(kUnfinishedPlaylist)},
      {"aes.m3u8", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n" + segment + "#EXT-X-ENDLIST\n",
       std::string(kProtectedContent)},
      {"private.m3u8",
       "#EXTM3U\n#EXTINF:1,\nhttp://10.1.2.3:" + origin.private_port() +
           "/hls/seg0.ts\n#EXT-X-ENDLIST\n",
       std::string(kLocalTarget)},
      {"empty.m3u8", "#EXTM3U\n#EXT-X-ENDLIST\n", std::string(kSegmentCountRefused)},
  };
  for (const Case& c : cases) {
    write_file(root() / "hls" / c.name, c.text);
    Job job = new_job(origin.base() + "/hls/" + c.name, c.name + ".mp4");
    job.hls = true;
    const Job done = run(job, add_job(job));
    EXPECT_EQ(done.state, job_state::kFailed) << c.name;
    EXPECT_EQ(done.error, c.error) << c.name;
    EXPECT_EQ(part_files_left(job), std::vector<std::string>{}) << c.name;
  }
  // The origin serves all the cases, so its whole record must be the playlists alone, one request
  // each.
  std::vector<std::string> expected;
  for (const Case& c : cases)
    expected.push_back("/hls/" + c.name);
  EXPECT_EQ(targets(origin, cases.size()), expected);
}

TEST_F(DownloadMerge, ranged_fragments_land_byte_identical_and_count_on_from_the_job) {
  // 2500 + 2500 + 4 = 5004 bytes. The ranges below take 1000, 4000 and 4 of them, and the second
  // one crosses from the `a` part into the `b` part, so a piece out of place would change the
  // file.
  const std::string source = std::string(2500, 'a') + std::string(2500, 'b') + "tail";
  write_file(root() / "dash.bin", source);
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  const std::string url = origin.base() + "/dash.bin";
  Job job = new_job(url, "dash.mp4");
  // Unlike the playlist run, a direct fragment download adds to the count the job already has: 700
  // + 5004 = 5704.
  job.bytes = 700;
  const async::JobGuard flag = add_job(job);
  const stdfs::path part = save_folder() / input_part_file_name(job.id);
  const std::vector<Fragment> fragments = {
      {url, "bytes=0-999"}, {url, "bytes=1000-4999"}, {url, "bytes=5000-5003"}};
  EXPECT_TRUE(fetch_fragments(fragments, job, flag, part));
  // Compared inside `EXPECT_TRUE` so that a mismatch does not print both files in full.
  EXPECT_TRUE(read_file(part) == source);
  EXPECT_EQ(stored_job(job.id).bytes, 700 + source.size());
  // The ranges must reach the origin as they were given, neither merged nor split.
  std::vector<std::string> ranges;
  for (const json::Value& record : wait_records(origin, 3))
    ranges.push_back(MediaOrigin::header_of(record, "Range"));
  EXPECT_EQ(ranges,
            (std::vector<std::string>{"bytes=0-999", "bytes=1000-4999", "bytes=5000-5003"}));
}

TEST_F(DownloadMerge, a_fragment_answer_that_breaks_its_range_fails_the_list) {
  write_file(root() / "whole.bin", std::string(1000, 'w'));
  // One byte shorter than the 100 that `bytes=0-99` asks for. Its route still claims the full
  // range in the header, so only counting the body can show the gap.
  write_file(root() / "short.bin", std::string(99, 's'));
  const json::Value routes = json::Value::array(
      {{{"path", "/ignored.bin"}, {"ignore_range", true}},
       {{"path", "/narrow.bin"}, {"headers", {{"Content-Range", "bytes 0-98/1000"}}}},
       {{"path", "/short.bin"}, {"headers", {{"Content-Range", "bytes 0-99/1000"}}}},
       {{"path", "/accent.bin"}, {"headers", {{"Content-Range", "bytes 0-99/1000\xc3\xa9"}}}},
       {{"path", "/bare.bin"},
        {"status", 206},
        {"headers", {{"Content-Range", "bytes 0-99/1000"}}}}});
  // Each route is chosen by its path, so the same 1000 bytes are needed under four names.
  // `short.bin` has its own content from above.
  for (const std::string name : {"ignored.bin", "narrow.bin", "accent.bin", "bare.bin"})
    stdfs::copy_file(root() / "whole.bin", root() / name);
  const MediaOrigin origin(temp.path(), root(), routes);
  struct Case {
    std::string path;
    std::string range;
    Status expected;
  };
  // `/ignored.bin` answers as if no range had been asked for. `/narrow.bin` claims 0-98 where 0-99
  // was asked. `/accent.bin` names the right range, but has bytes outside ASCII after the total
  // size.
  const std::vector<Case> cases = {
      {"/ignored.bin", "bytes=0-99", fail(kFragmentRangeMismatch)},
      {"/narrow.bin", "bytes=0-99", fail(kFragmentRangeMismatch)},
      {"/short.bin", "bytes=0-99", fail(kFragmentIncomplete)},
      {"/accent.bin", "bytes=0-99", fail(kFragmentRangeMismatch)},
      // No "bytes=" prefix: the range is sent as it stands and no length is checked.
      {"/bare.bin", "0-99", {}},
  };
  for (const Case& c : cases) {
    const Job job = new_job(origin.base() + c.path, "f.mp4");
    const async::JobGuard flag = add_job(job);
    const stdfs::path part = save_folder() / input_part_file_name(job.id);
    EXPECT_EQ(fetch_fragments({{origin.base() + c.path, c.range}}, job, flag, part), c.expected)
        << c.path;
  }
  // One request for each case: a broken answer fails the list and is not asked for again.
  const auto records = wait_records(origin, cases.size());
  ASSERT_EQ(records.size(), cases.size());
  // The cases run in order, so the last record belongs to `/bare.bin`.
  EXPECT_EQ(MediaOrigin::header_of(records.back(), "Range"), "0-99");
}

TEST_F(DownloadMerge, lists_out_of_bounds_or_cancelled_send_nothing) {
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  const Fragment fragment{origin.base() + "/missing.bin", std::nullopt};
  struct Case {
    std::size_t count;
    bool stopped;
    Status expected;
    bool part_made;
  };
  // The count is checked first, so a list that is empty or one too long leaves no part file. The
  // longest list allowed passes that check and opens its part file, and only then is the stop
  // noticed, before the first request.
  const std::vector<Case> cases = {
      {0, false, fail(kFragmentListInvalid), false},
      {kMaxFragments + 1, false, fail(kFragmentListInvalid), false},
      {kMaxFragments, true, fail(kCancelled), true},
  };
  for (const Case& c : cases) {
    const Job job = new_job(fragment.url, "n.mp4");
    // The second argument adds the job as already stopped.
    const async::JobGuard flag = add_job(job, c.stopped);
    const stdfs::path part = save_folder() / input_part_file_name(job.id);
    EXPECT_EQ(fetch_fragments(std::vector<Fragment>(c.count, fragment), job, flag, part),
              c.expected)
        << c.count;
    EXPECT_EQ(stdfs::exists(part), c.part_made) << c.count;
  }
  // Holds for all three cases together, as they share the origin.
  EXPECT_TRUE(origin.records().empty());
}

TEST_F(DownloadMerge, dash_video_and_audio_fragments_merge_into_one_mp4) {
  // A fragmented MP4 with the picture only; the tone is made as a separate file, as a DASH source
  // offers them.
  make_media(root() / "video.mp4", 2,
             {"-map", "0:v", "-c:v", "libopenh264", "-g", "10", "-movflags",
              "frag_keyframe+empty_moov+default_base_moof"});
  make_media(root() / "audio.m4a", 2, {"-map", "1:a", "-c:a", "aac"});
  const std::uint64_t video_size = stdfs::file_size(root() / "video.mp4");
  const std::uint64_t audio_size = stdfs::file_size(root() / "audio.m4a");
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  const std::string video = origin.base() + "/video.mp4";
  const std::string audio = origin.base() + "/audio.m4a";
  Job job = merge_job(video, "dash.mp4");
  // The two ranges meet without a gap or an overlap. For 1001 bytes the split is 500, which gives
  // 0-500 and 501-1000.
  const std::string split = std::to_string(video_size / 2);
  job.source->fragments = {{video, "bytes=0-" + split},
                           {video, "bytes=" + std::to_string(video_size / 2 + 1) + "-" +
                                       std::to_string(video_size - 1)}};
  // With no range, the whole audio file is a single fragment.
  job.source->audioFragments = {{audio, std::nullopt}};
  // Fragments win over a separate audio link.
  job.audioUrl = origin.base() + "/unused.m4a";
  const Job done = run(job, add_job(job));
  ASSERT_EQ(done.state, job_state::kCompleted) << done.error.value_or("");
  EXPECT_EQ(stream_codecs(job.path), (std::vector<std::string>{"video:h264", "audio:aac"}));
  // Both inputs count towards the job, not the size of the merged file.
  EXPECT_EQ(done.bytes, video_size + audio_size);
  // The video fragments come first, then the audio. `/unused.m4a` must not appear.
  EXPECT_EQ(targets(origin, 3),
            (std::vector<std::string>{"/video.mp4", "/video.mp4", "/audio.m4a"}));
  EXPECT_EQ(part_files_left(job), std::vector<std::string>{});
}

TEST_F(DownloadMerge, webm_is_encoded_to_h264_and_aac) {
  // Neither codec here is one the result may have, so the H.264 and AAC found below can only come
  // from encoding, not from copying the streams.
  make_media(root() / "clip.webm", 1, {"-c:v", "libvpx", "-c:a", "libopus"});
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  const Job job = merge_job(origin.base() + "/clip.webm", "webm.mp4");
  const Job done = run(job, add_job(job));
  ASSERT_EQ(done.state, job_state::kCompleted) << done.error.value_or("");
  EXPECT_EQ(stream_codecs(job.path), (std::vector<std::string>{"video:h264", "audio:aac"}));
  const auto records = wait_records(origin, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(MediaOrigin::header_of(records[0], "Range"), "-");
}

TEST_F(DownloadMerge, a_merge_waits_in_merging_while_another_holds_the_gate) {
  make_media(root() / "clip.mp4", 1, {"-c:v", "libopenh264", "-c:a", "aac"});
  // A single permit, which the test takes itself to stand for the other merge. The context below
  // carries this gate in place of the fixture's, so the runner has to be built from it.
  async::Semaphore gate(1);
  const MediaContext gated{store, registry, gate};
  auto held = gate.try_acquire();
  ASSERT_TRUE(held);
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  const Job job = merge_job(origin.base() + "/clip.mp4", "gated.mp4");
  auto task = async::spawn(runtime, make_job_runner(gated, settings)(add_job(job)));
  // Also ends when the task does, so a job that fails before the merge is reported by the next
  // check and not waited for forever.
  while (stored_job(job.id).state != job_state::kMerging && !task.is_finished())
    std::this_thread::yield();
  ASSERT_FALSE(task.is_finished()) << stored_job(job.id).error.value_or("");
  // The job already shows the merging state and phase while it waits for the gate, not only once
  // FFmpeg runs.
  EXPECT_EQ(stored_job(job.id).phase, std::string(kPhaseMerging));
  // FFmpeg has not started: its output does not exist while the other merge holds the gate.
  EXPECT_FALSE(stdfs::exists(part_of(job)));
  // Gives the permit back, which is all the waiting job needs to go on and complete.
  held->release();
  EXPECT_TRUE(block_on(runtime, task.join()));
  EXPECT_EQ(stored_job(job.id).state, job_state::kCompleted);
}

class DownloadMergeEngine : public DownloadMerge {
protected:
  void SetUp() override {
    DownloadMerge::SetUp();
    if (IsSkipped())
      return;
    // The download before the merge stays real in these tests: both fetch `/clip.mp4` from the
    // origin, and only the engine is a script.
    make_origin_clip();
  }
  // A stand-in FFmpeg folder: the two scripts, each run by the shell.
  stdfs::path fake_engine(const std::string& name, const std::string& ffmpeg_script,
                          const std::string& ffprobe_script = "echo '{\"streams\":[]}'") {
    // A folder for each name, so that the scripts of one case do not replace those of another.
    const stdfs::path folder = temp / name;
    stdfs::create_directories(folder);
    write_file(folder / "ffmpeg", "#!/bin/sh\n" + ffmpeg_script + "\n");
    write_file(folder / "ffprobe", "#!/bin/sh\n" + ffprobe_script + "\n");
    for (const char* tool : {"ffmpeg", "ffprobe"})
      stdfs::permissions(folder / tool, stdfs::perms::owner_all);
    // Only the path of `ffmpeg` is returned; `ffprobe` lies beside it in the same folder.
    return folder / "ffmpeg";
  }
};

TEST_F(DownloadMergeEngine, engine_failures_have_their_own_texts) {
  struct Case {
    std::string name;
    std::string ffmpeg;
    std::string ffprobe;
    bool approved;
    std::string error;
    std::size_t requests;
    // Has to stay declared before `checks`, whose default is worked out from it. A case with a
    // very long interval must give its own number of looks, because the division could come out as
    // 0.
    std::chrono::milliseconds interval = std::chrono::milliseconds(5);
    // Looks enough for minutes: only the case that hangs runs its looks out.
    std::uint32_t checks = static_cast<std::uint32_t>(kavro::testing::kGenerousLimit / interval);
    // The engine's status names its executable.
    bool located = true;
  };
  const std::string json_streams = "echo '{\"streams\":[]}'";
  // "hangs" runs out its 20 looks of 5 ms, about 100 ms, and its `exec` turns the shell into the
  // sleep, so there is one process to end. "probe-not-json" has an engine that succeeds and a
  // probe whose output cannot be parsed. The last case has looks an hour apart, so it passes in
  // time only if the exit itself wakes the wait.
  const std::vector<Case> cases = {
      {"exits", "exit 3", json_streams, true, std::string(kMergeFormatFailed), 1},
      {"hangs", "exec sleep 600", json_streams, true, std::string(kMergeTimedOut), 1,
       std::chrono::milliseconds(5), 20},
      {"probe-not-json", "exit 0", "echo streams", true, std::string(kMergeFailed), 1},
      // Refused before the first request, not after the whole download, with the merge's own
      // texts: the code family is what a front end sorts a failure by.
      {"refused", "exit 0", json_streams, false, std::string(kMergeEngineRefused), 0},
      {"unlocated", "exit 0", json_streams, true, std::string(kMergeFailed), 0,
       std::chrono::milliseconds(5), 20, false},
      // The end is seen when it comes, not after the rest of a (here endless) interval.
      {"exits-between-looks", "sleep 0.05; exit 3", json_streams, true,
       std::string(kMergeFormatFailed), 1, std::chrono::hours(1), 2},
  };
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  // A running total, since the cases share one origin: 1, 2, 3, 3, 3, 4. The two cases refused up
  // front add nothing.
  std::size_t requests = 0;
  for (const Case& c : cases) {
    const stdfs::path engine = fake_engine(c.name, c.ffmpeg, c.ffprobe);
    change_settings([&](RunnerSettings& changed) {
      // Captured by value, because the settings keep this function after the lambda around it has
      // returned.
      changed.probe.inspect = [engine, accepted = c.approved, located = c.located] {
        auto status = approved(engine);
        status.license_acceptable = accepted;
        if (!located)
          status.executable.reset();
        return status;
      };
      changed.merge_limits.check_interval = c.interval;
      changed.merge_limits.check_limit = c.checks;
    });
    const Job job = merge_job(origin.base() + "/clip.mp4", c.name + ".mp4");
    const Job done = run(job, add_job(job));
    EXPECT_EQ(done.state, job_state::kFailed) << c.name;
    EXPECT_EQ(done.error, c.error) << c.name;
    // A failed merge must clean up as well, the downloaded input included.
    EXPECT_EQ(part_files_left(job), std::vector<std::string>{}) << c.name;
    requests += c.requests;
    EXPECT_EQ(wait_records(origin, requests).size(), requests) << c.name;
  }
}

TEST_F(DownloadMergeEngine, cancel_during_the_merge_kills_the_engine_and_its_group) {
  const stdfs::path pids = temp / "pids";
  // The script starts a child, then writes its own process id and the child's. They go to a
  // temporary name and are moved into place, so the file the test waits for is complete when it
  // appears. The final `wait` keeps the shell alive as the running engine.
  const stdfs::path engine =
      fake_engine("slow", "sleep 600 & echo $$ $! > " + pids.string() + ".tmp; mv " +
                              pids.string() + ".tmp " + pids.string() + "; wait");
  change_settings([&engine](RunnerSettings& changed) {
    changed.probe.inspect = [engine] { return approved(engine); };
  });
  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  const Job job = merge_job(origin.base() + "/clip.mp4", "cancelled.mp4");
  const JobRunner runner = make_job_runner(service.media_context, settings);
  auto task = async::spawn(runtime, runner(add_job(job)));
  // The file of ids is the sign that the engine has started, so the cancel lands in the middle of
  // the merge and not before it.
  while (!stdfs::exists(pids) && !task.is_finished())
    std::this_thread::yield();
  ASSERT_FALSE(task.is_finished()) << stored_job(job.id).error.value_or("");
  EXPECT_EQ(stored_job(job.id).state, job_state::kMerging);
  std::string shell_pid;
  std::string sleep_pid;
  // The same order as in the script: the shell's id, then that of its sleep.
  std::ifstream(pids) >> shell_pid >> sleep_pid;
  // Given the same runner the job was started with. The cancel has to succeed, and the job's task
  // has to end, before the processes are looked at.
  EXPECT_TRUE(block_on(runtime, control_download_job(store, job.id, "cancel", runner)));
  EXPECT_TRUE(block_on(runtime, task.join()));
  EXPECT_EQ(stored_job(job.id).state, job_state::kCancelled);
  // The engine and its own child went with their group: killed by the cancel, which is all the
  // job waits for; reaped a moment later (the engine by the runner, its child by whoever
  // adopted it), which is when they are gone. The engine sleeps for ten minutes, so only the
  // kill ends them within the hang limit.
  EXPECT_TRUE(async::testing::eventually([&] { return merge_test_process_ended(shell_pid); }));
  // The sleep is a child of the shell, not of the test, so a kill aimed at the engine's process
  // alone would leave it running.
  EXPECT_TRUE(async::testing::eventually([&] { return merge_test_process_ended(sleep_pid); }));
  // The input had been downloaded in full by then; a cancel removes it too.
  EXPECT_EQ(part_files_left(job), std::vector<std::string>{});
}

} // namespace
} // namespace kavro::download
