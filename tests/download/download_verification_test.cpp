/*
 * Checks how a finished download is judged and put in its place: by its first bytes, by the JSON
 * document of a probe, and by the final move onto the target name. The document and byte tests
 * call plain functions with tables of literals. The placement tests work on real files in a
 * temporary folder. The probe tests make clips with the packaged FFmpeg and are skipped where it
 * is not there; they wait for the asynchronous calls on a runtime the fixture owns.
 */
#include "core/json/reader.hpp"
#include "core/process/run.hpp"
#include "download/media/verification.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kavro::download {
namespace {

namespace stdfs = std::filesystem;
using async::testing::block_on;
using kavro::testing::read_file;
using kavro::testing::write_file;

// Only for literals known to be valid JSON, as the value is taken without a check.
json::Value document(std::string_view text) {
  return json::parse(text).value();
}

TEST(DownloadVerification, probe_documents_are_judged_in_order) {
  struct Case {
    std::string text;
    Status expected;
  };
  const std::string good_stream = R"("streams":[{"width":64,"height":48}])";
  // Each refused row breaks one thing only, so its message shows which check refused it. Width and
  // height must both be there, and -1 or 1.5 is no picture size. The duration must be a string
  // with a finite number above zero: `"0.04"` passes, while `"inf"` and the bare number 2 do not.
  const std::vector<Case> cases = {
      {"{" + good_stream + R"(,"format":{"duration":"1.5"}})", {}},
      {"{" + good_stream + R"(,"format":{"duration":"0.04"}})", {}},
      {R"({"streams":[{"codec_tag_string":"encv","width":64,"height":48}],)"
       R"("format":{"duration":"1"}})",
       fail(kDrmProtected)},
      {R"({"streams":[],"format":{"duration":"1"}})", fail(kNoPicture)},
      {R"({"streams":[{"width":-1,"height":48}],"format":{"duration":"1"}})", fail(kNoPicture)},
      {R"({"streams":[{"width":1.5,"height":48}],"format":{"duration":"1"}})", fail(kNoPicture)},
      {R"({"streams":[{"width":64}],"format":{"duration":"1"}})", fail(kNoPicture)},
      {"{" + good_stream + R"(,"format":{"duration":"0"}})", fail(kNoDuration)},
      {"{" + good_stream + R"(,"format":{"duration":"-2"}})", fail(kNoDuration)},
      {"{" + good_stream + R"(,"format":{"duration":2}})", fail(kNoDuration)},
      {"{" + good_stream + R"(,"format":{"duration":"inf"}})", fail(kNoDuration)},
      {"{" + good_stream + "}", fail(kNoDuration)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_probe_document(document(c.text)), c.expected) << c.text;
}

TEST(DownloadVerification, stream_predicates) {
  const json::Value streams = document(
      R"([{"codec_type":"video","codec_name":"h264"},{"codec_type":"audio","codec_name":"aac"}])");
  EXPECT_TRUE(has_h264_video_stream(streams));
  EXPECT_TRUE(has_aac_audio_stream(streams));
  EXPECT_FALSE(has_encrypted_stream(streams));
  EXPECT_TRUE(has_encrypted_stream(document(R"([{"codec_tag_string":"enca"}])")));
  // Codec names are compared with their letter case.
  EXPECT_FALSE(has_h264_video_stream(document(R"([{"codec_type":"video","codec_name":"H264"}])")));
  // An empty list, null or an object in place of the stream list answers no instead of failing.
  for (const json::Value& empty : {document("[]"), document("null"), document("{}")}) {
    EXPECT_FALSE(has_h264_video_stream(empty));
    EXPECT_FALSE(has_aac_audio_stream(empty));
    EXPECT_FALSE(has_encrypted_stream(empty));
  }
}

TEST(DownloadVerification, media_types_by_their_first_bytes) {
  using namespace std::string_literals;
  // Packets of an MPEG transport stream are 188 bytes long and begin with 0x47. With 189 bytes the
  // start of a second packet is just included; the first case cuts that byte off and is refused.
  std::string ts(189, '\0');
  ts[0] = ts[188] = 0x47;
  struct Case {
    std::string bytes;
    std::string kind;
    bool accepted;
  };
  // The `s` suffix keeps the zero bytes; a plain literal turned into a string would end at the
  // first one. The same MP4 start is accepted as video but not as hls, and `RIFF` alone is too
  // little.
  const std::vector<Case> cases = {
      {ts.substr(0, 188), "hls", false},
      {ts, "hls", true},
      {ts, "video", true},
      {"\x00\x00\x00\x18"s + "ftypisom", "video", true},
      {"\x00\x00\x00\x18"s + "ftypisom", "hls", false},
      {"\xFF\xFB\x90\x00"s, "audio", true},
      {"RIFF\x24\x00\x00\x00WAVE"s, "audio", true},
      {"ID3\x03"s, "audio", true},
      {"fLaC"s, "audio", true},
      {"OggS"s, "audio", true},
      {"<!DOCTYPE html>"s, "audio", false},
      {"RIFF"s, "video", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(media_signature_matches(c.bytes, c.kind), c.accepted) << c.kind << " " << c.bytes;
}

// Moves a part file onto a target in the same temporary folder. `temp` has to stay declared before
// the two paths, because their initializers use it.
class DownloadPlacement : public ::testing::Test {
protected:
  // Without a stamp nobody has agreed to an overwrite; with one, only the file it describes may be
  // replaced.
  Status finalize(std::optional<std::string> stamp) {
    return finalize_download_file(part, target, stamp);
  }
  kavro::testing::TempFolder temp;
  stdfs::path part = temp / ".kavro-x.part";
  stdfs::path target = temp / "v.mp4";
};

TEST_F(DownloadPlacement, without_a_stamp_an_existing_file_is_never_replaced) {
  write_file(part, "new");
  write_file(target, "old");
  // A refused move must leave both files as they were, so the same part file can be tried again
  // below.
  EXPECT_EQ(finalize(std::nullopt), fail(kTargetTaken));
  EXPECT_EQ(read_file(part), "new");
  EXPECT_EQ(read_file(target), "old");
  stdfs::remove(target);
  EXPECT_TRUE(finalize(std::nullopt));
  EXPECT_EQ(read_file(target), "new");
  // The part file is moved, not copied, so nothing stays behind under its name.
  EXPECT_FALSE(stdfs::exists(part));
}

TEST_F(DownloadPlacement, with_a_stamp_only_the_confirmed_file_is_replaced) {
  write_file(part, "new");
  write_file(target, "old");
  const auto stamp = check_overwrite_target(target);
  ASSERT_TRUE(stamp);
  // The stamp begins with the size, 3 bytes for `old`, followed by the last-write time.
  EXPECT_TRUE(stamp->starts_with("3:SystemTime { intervals: ")) << *stamp;
  // Touched: the same size, another last-write time.
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The first entry is the access time, kept as it is, and the second the last-write time, moved
  // on by 5 seconds. The size is still 3, so only the time can give the change away.
  const struct timespec times[2] = {info.st_atim, {info.st_mtim.tv_sec + 5, info.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
  EXPECT_EQ(finalize(*stamp), fail(kOverwriteTargetChanged));
  EXPECT_EQ(read_file(target), "old");
  // Asking again gives a stamp for the touched file, and with that the replacement goes through.
  const auto touched = check_overwrite_target(target);
  EXPECT_TRUE(finalize(*touched));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(stdfs::exists(part));
}

TEST_F(DownloadPlacement, links_folders_and_missing_files_cannot_be_overwritten) {
  write_file(temp / "elsewhere", "x");
  stdfs::create_symlink(temp / "elsewhere", target);
  // The link itself is judged, not the regular file it points to.
  EXPECT_EQ(check_overwrite_target(target), fail(kOverwriteTargetNotFile));
  EXPECT_EQ(check_overwrite_target(temp.path()), fail(kOverwriteTargetNotFile));
  EXPECT_EQ(check_overwrite_target(temp / "none"), fail(kOverwriteTargetGone));
  write_file(part, "new");
  // The size in this stamp fits the one-byte file behind the link, yet the link is refused before
  // anything is moved.
  EXPECT_EQ(finalize("1:SystemTime { intervals: 1 }"), fail(kOverwriteTargetNotFile));
  EXPECT_EQ(read_file(temp / "elsewhere"), "x");
}

class DownloadProbe : public ::testing::Test {
protected:
  // Skipping here keeps the test bodies from running, so none of them has to check for the
  // program.
  void SetUp() override {
    if (!stdfs::exists(ffmpeg))
      GTEST_SKIP() << "the packaged FFmpeg is not assembled";
  }
  // A one-second clip made by the packaged FFmpeg.
  stdfs::path make_clip(std::string_view name, std::vector<std::string> codec) {
    const stdfs::path clip = temp / std::string(name);
    process::Command command;
    command.program = ffmpeg;
    command.args = {"-v", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10"};
    // FFmpeg applies options to the next file named after them, so the codec options must stand
    // between the input and the output path.
    command.args.insert(command.args.end(), codec.begin(), codec.end());
    command.args.push_back(clip.string());
    const auto made = process::run_blocking(command);
    // An ASSERT would not compile here, since it returns without a value and this function answers
    // a path.
    EXPECT_TRUE(made && made->status.success());
    return clip;
  }
  // Replaces the engine inspection with a fixed answer that approves the packaged FFmpeg. The
  // callback holds `this`, so the settings must not outlive the fixture.
  ProbeSettings approved() {
    ProbeSettings settings;
    settings.inspect = [this] {
      shell::FfmpegRuntimeStatus status;
      status.runnable = true;
      status.license_acceptable = true;
      status.executable = ffmpeg.string();
      return status;
    };
    return settings;
  }
  Result<json::Value> probe(const stdfs::path& file, ProbeSettings settings) {
    return block_on(runtime, probe_downloaded_video(file, std::move(settings)));
  }

  stdfs::path ffmpeg = kavro::testing::vendor_dir() / "ffmpeg/ffmpeg";
  kavro::testing::TempFolder temp;
  // Being declared last, it is destroyed first, while the temporary folder still exists.
  async::Runtime runtime;
};

TEST_F(DownloadProbe, a_real_clip_passes_and_other_files_are_refused) {
  const auto probed = probe(make_clip("clip.mp4", {"-c:v", "mpeg4"}), approved());
  ASSERT_TRUE(probed) << probed.error().message;
  EXPECT_EQ(probed->at("streams").at(0).at("width"), 64);
  // FFmpeg picks the container by the file extension, so this clip is Matroska with the same
  // codec.
  const auto webm = probe(make_clip("clip.mkv", {"-c:v", "mpeg4"}), approved());
  EXPECT_TRUE(webm) << webm.error().message;
  // The name says MP4 but the content is a web page; the probe goes by the content.
  write_file(temp / "page.mp4", "<html></html>");
  EXPECT_EQ(probe(temp / "page.mp4", approved()), fail(kContainerUnreadable));
  // A playlist is no allowed input format, so its entries are never opened.
  write_file(temp / "list.mp4", "#EXTM3U\n#EXTINF:1,\nclip.mp4\n");
  EXPECT_EQ(probe(temp / "list.mp4", approved()), fail(kContainerUnreadable));
}

TEST_F(DownloadProbe, the_media_engine_must_be_approved_and_present) {
  const stdfs::path clip = make_clip("clip.mp4", {"-c:v", "mpeg4"});
  ProbeSettings refused = approved();
  // Neither a license approval nor an executable is set here, and the answer is "not approved", so
  // approval is judged before the program is looked for.
  refused.inspect = [] {
    shell::FfmpegRuntimeStatus status;
    status.runnable = true;
    return status;
  };
  EXPECT_EQ(probe(clip, refused), fail(kMediaEngineNotApproved));
  ProbeSettings missing = approved();
  // Approved this time, but without the path of an executable.
  missing.inspect = [] {
    shell::FfmpegRuntimeStatus status;
    status.runnable = true;
    status.license_acceptable = true;
    return status;
  };
  EXPECT_EQ(probe(clip, missing), fail(kMediaEngineMissing));
}

TEST_F(DownloadProbe, type_check_reads_the_file_itself) {
  const stdfs::path clip = make_clip("clip.mp4", {"-c:v", "mpeg4"});
  EXPECT_TRUE(block_on(runtime, verify_downloaded_media_type(clip, "video")));
  // The same file passes as video and fails as hls, so the answer depends on the kind that was
  // asked for.
  EXPECT_EQ(block_on(runtime, verify_downloaded_media_type(clip, "hls")), fail(kWrongMediaType));
  // A file that cannot be opened has its own error, not that of a wrong media type.
  EXPECT_EQ(block_on(runtime, verify_downloaded_media_type(temp / "none", "video")),
            fail(kDownloadUnopenable));
}

} // namespace
} // namespace kavro::download
