/*
 * Runs probe_voice_duration to completion and compares its result with an expected number of whole
 * seconds or an expected error. One test feeds it media generated by a real FFmpeg. The other puts
 * a shell script where ffprobe is looked for, so the probe's output and its hanging are under the
 * test's control. Both go through probe_now, which turns the coroutine into a blocking call.
 */
#include "ai/media/detail/voice_duration.hpp"
#include "tests/ai/render/jobs/render_test_support.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace kavro::ai {
namespace {

using namespace render_testing;
using namespace std::chrono_literals;
using kavro::testing::write_file;

// Each call owns its io_context, so one probe cannot leave timers or handlers behind for the next.
Result<std::uint32_t> probe_now(const stdfs::path& audio, VoiceProbeOptions options) {
  boost::asio::io_context context;
  std::optional<Result<std::uint32_t>> result;
  boost::asio::co_spawn(context, probe_voice_duration(audio, std::move(options)),
                        [&](std::exception_ptr, Result<std::uint32_t> value) { result = value; });
  // run() returns once no work is left, and by then the completion handler has filled `result`.
  // The handler's reference capture relies on this order too.
  context.run();
  return *result;
}

TEST(AiStoryboardVoiceProbe, rounds_real_voice_overs_up_and_refuses_what_is_no_voice) {
  kavro::testing::TempFolder folder;
  const auto tone = [&](const char* name, const char* seconds) {
    make_media({"-f", "lavfi", "-i", std::string("sine=sample_rate=24000:duration=") + seconds,
                (folder / name).string()});
    return folder / name;
  };
  // A picture-only clip: it is valid media, so it fails for its missing audio stream and not for
  // being unreadable.
  make_media({"-f", "lavfi", "-i", "color=red:size=64x64:rate=30:duration=1", "-c:v", "libopenh264",
              (folder / "silent.mp4").string()});
  write_file(folder / "garbage.wav", "not audio at all");
  const VoiceProbeOptions packaged{.ffmpeg = packaged_ffmpeg(),
                                   .limit = kavro::testing::kGenerousLimit};
  // Part seconds round up, so 12.2 gives 13 while 20 stays 20. The upper bound of 300 is itself
  // allowed; 300.5 is past it.
  const struct {
    stdfs::path audio;
    Result<std::uint32_t> expected;
  } cases[] = {
      {tone("short.wav", "12.2"), 13u},
      {tone("whole.wav", "20"), 20u},
      {tone("longest.wav", "300"), 300u},
      {tone("too-long.wav", "300.5"), fail(kVoiceDurationOutOfRange)},
      {folder / "silent.mp4", fail(kVoiceWithoutAudioStream)},
      {folder / "garbage.wav", fail(kProviderAudioInvalid)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(probe_now(c.audio, packaged), c.expected) << c.audio;
  // short.wav passed in the table above, so the missing FFmpeg path is the only reason for this
  // failure.
  EXPECT_EQ(probe_now(folder / "short.wav",
                      {.ffmpeg = std::nullopt, .limit = kavro::testing::kGenerousLimit}),
            fail(kMediaEngineUnavailable));
}

TEST(AiStoryboardVoiceProbe, reads_only_a_plain_duration_from_the_probe_and_kills_a_hung_one) {
  kavro::testing::TempFolder folder;
  // A probe that prints the file "answer" beside it, or hangs when there is none.
  write_file(folder / "ffprobe",
             "#!/bin/sh\nhere=$(dirname \"$0\")\n[ -f \"$here/answer\" ] || exec sleep 600\n"
             "cat \"$here/answer\"\n");
  ::chmod((folder / "ffprobe").c_str(), 0755);
  // No "answer" exists yet, so the script sleeps and the 100 ms limit decides. Its `exec` replaces
  // the shell with sleep, which leaves a single process to kill. This check has to stay ahead of
  // the loop that writes the file.
  EXPECT_EQ(probe_now("a.wav", {.ffmpeg = folder / "ffmpeg", .limit = 100ms}),
            fail(kVoiceDurationUnverified));
  const VoiceProbeOptions fake{.ffmpeg = folder / "ffmpeg",
                               .limit = kavro::testing::kGenerousLimit};
  // `duration` goes in as raw JSON, so the caller chooses its type: "\"3\"" becomes a string and
  // "3" a number.
  const auto answer = [](const std::string& streams, const std::string& duration) {
    return R"({"streams":)" + streams + R"(,"format":{"duration":)" + duration + "}}";
  };
  // An empty or absent stream list means no audio, while a single `{}` is enough to get on to the
  // duration. There only a positive plain decimal string passes: the number 3 is refused, and so
  // is "1e2", although 100 would be in range.
  const struct {
    std::string output;
    Result<std::uint32_t> expected;
  } cases[] = {
      {answer(R"([{"codec_type":"audio"}])", R"("0.001")"), 1u},
      {answer(R"([{"codec_type":"audio"}])", R"("299.000001")"), 300u},
      {"duration=3", fail(kVoiceDurationInfoInvalid)},
      {answer("[]", R"("3")"), fail(kVoiceWithoutAudioStream)},
      {R"({"format":{"duration":"3"}})", fail(kVoiceWithoutAudioStream)},
      {answer(R"([{}])", "3"), fail(kVoiceDurationOutOfRange)},
      {answer(R"([{}])", R"("0")"), fail(kVoiceDurationOutOfRange)},
      {answer(R"([{}])", R"("-1")"), fail(kVoiceDurationOutOfRange)},
      {answer(R"([{}])", R"("N/A")"), fail(kVoiceDurationOutOfRange)},
      {answer(R"([{}])", R"("1e2")"), fail(kVoiceDurationOutOfRange)},
      {answer(R"([{}])", R"("nan")"), fail(kVoiceDurationOutOfRange)},
      {R"({"streams":[{}]})", fail(kVoiceDurationOutOfRange)},
  };
  for (const auto& c : cases) {
    // The script reads this file anew on each run, so it must be replaced before the probe starts.
    write_file(folder / "answer", c.output);
    EXPECT_EQ(probe_now("a.wav", fake), c.expected) << c.output;
  }
}

} // namespace
} // namespace kavro::ai
