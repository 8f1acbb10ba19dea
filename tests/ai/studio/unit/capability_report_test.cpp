/*
 * Checks the JSON report of what the AI service can do, above all how the FFmpeg found below the
 * program folder decides its rendering members. The first three tests point
 * `environment.program_folder` at a missing, a packaged and a damaged FFmpeg and read the report
 * directly. The last one goes through the command registry with a script in FFmpeg's place that
 * blocks on a file lock, which lets the test hold an inspection open while it sends another
 * command. There the lock must be taken before the report starts and released before its reply is
 * awaited.
 */
#include "ai/commands/ai_commands.hpp"
#include "ai/studio/capability_report.hpp"
#include "core/json/reader.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/fake_app_handle.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;

class AiCapabilityReport : public testing::AiServiceFixture {
protected:
  // A reply that does not parse fails the test here and yields a null value instead of
  // dereferencing an empty result.
  json::Value report() {
    auto parsed = json::parse(describe_ai_capabilities(environment));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : json::Value();
  }

  // The rendering members, the rest being fixed.
  static std::string rendering(const json::Value& value) {
    // Each true flag adds its word and the licence always ends the text, so a full FFmpeg gives
    // "bundled render available LGPL" and one with all three flags false gives just "LGPL".
    return std::string(value["ffmpegBundled"] ? "bundled " : "") +
           (value["render"] ? "render " : "") + (value["rendererAvailable"] ? "available " : "") +
           value["rendererLicense"].get<std::string>();
  }
};

TEST_F(AiCapabilityReport, without_ffmpeg_nothing_renders_and_the_rest_stays_fixed) {
  environment.program_folder = temp / "program";
  const std::string text = describe_ai_capabilities(environment);
  // Comparing the whole text also pins the compact form and the alphabetical order of the members.
  EXPECT_EQ(
      text,
      R"({"chatProtocols":["openai-compatible","anthropic","gemini","ark"],"deviceTransfer":true,)"
      R"("deviceTransferReason":"仅使用现有已授权设备映射","export":true,"ffmpegBundled":false,)"
      R"("imageGeneration":true,"imageProtocols":["openai-compatible","gemini","ark"],)"
      R"("projectStorage":true,"render":false,"rendererAvailable":false,"rendererLicense":"未检测",)"
      R"("speechGeneration":true,"speechProtocols":["openai-compatible audio/speech"],)"
      R"("videoGeneration":true,"videoProtocols":["fal-kling","google-veo","google-omni",)"
      R"("minimax-video","runway-video","luma-video","ark-video","wan-video","generic-video",)"
      R"("kling-compatible"]})");
}

TEST_F(AiCapabilityReport, the_packaged_ffmpeg_is_bundled_and_renders) {
  // The program folder is the parent of `vendor`, since FFmpeg is looked for in `vendor/ffmpeg`
  // below it.
  environment.program_folder = kavro::testing::vendor_dir().parent_path();
  EXPECT_EQ(rendering(report()), "bundled render available LGPL");
}

TEST_F(AiCapabilityReport, a_library_off_the_manifest_is_neither_bundled_nor_rendering) {
  const stdfs::path packaged = kavro::testing::vendor_dir() / "ffmpeg";
  const stdfs::path copy = temp / "program/vendor/ffmpeg";
  stdfs::create_directories(copy);
  for (const auto& entry : stdfs::directory_iterator(packaged)) {
    // `is_regular_file` follows symbolic links, so a linked library is copied as a file of its
    // own.
    if (entry.is_regular_file())
      stdfs::copy_file(entry.path(), copy / entry.path().filename());
  }
  std::vector<stdfs::path> libraries;
  for (const auto& entry : stdfs::directory_iterator(copy)) {
    if (entry.path().filename().string().starts_with("libswscale"))
      libraries.push_back(entry.path());
  }
  ASSERT_FALSE(libraries.empty());
  std::string bytes = kavro::testing::read_file(libraries.front());
  // Flipping one bit in the middle keeps the name and size the same, so only a check of the
  // content can notice the change.
  bytes[bytes.size() / 2] ^= 0x01;
  kavro::testing::write_file(libraries.front(), bytes);
  environment.program_folder = temp / "program";
  // The licence is still reported although all three flags are false.
  EXPECT_EQ(rendering(report()), "LGPL");
}

// The report runs FFmpeg, which may take as long as its run limit: the serial commands the page
// sends meanwhile are answered without waiting for it, and every call inspects afresh.
TEST_F(AiCapabilityReport, its_inspection_holds_up_no_serial_command_and_runs_on_every_call) {
  const stdfs::path program = temp / "program";
  const stdfs::path runs = temp / "ffmpeg-runs";
  const stdfs::path lock_file = temp / "held.lock";
  // Each run notes itself, then waits for the lock the test holds.
  write_file_with_folders(program / "vendor/ffmpeg/ffmpeg",
                          "#!/bin/sh\necho run >> '" + runs.string() + "'\nexec /usr/bin/flock '" +
                              lock_file.string() + "' true\n");
  // The script needs the execute permission to be run as a program.
  stdfs::permissions(program / "vendor/ffmpeg/ffmpeg", stdfs::perms::owner_all);
  // A `flock` lock belongs to the open file description. Close-on-exec keeps the script from
  // inheriting this one, so the script's own open of the file has to wait.
  const int lock_fd = ::open(lock_file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  environment.program_folder = program;
  // Only the lock ends a run: no limit of the inspection's may decide this case.
  environment.media_runtime.run_limit = 2 * kavro::testing::kHang;

  kavro::testing::FakeAppHandle app;
  shell::CommandRegistry registry;
  async::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
  shell::SerialLane lane;
  ASSERT_TRUE(register_ai_commands(registry, environment));
  const auto start = [&](std::string name) {
    return kavro::testing::start_command(registry, app, runtime, lane, std::move(name), "{}");
  };
  // Each run of the script appends one line, so the newlines count the runs.
  const auto runs_so_far = [&] {
    return static_cast<int>(std::ranges::count(kavro::testing::read_file(runs), '\n'));
  };

  auto report = start("ai_capabilities");
  // The file appears once a run has begun, so the next command is certain to be sent during an
  // inspection.
  ASSERT_TRUE(kavro::testing::eventually([&] { return stdfs::exists(runs); }));
  auto providers = start("ai_list_providers");
  // The outcome is kept and checked with EXPECT, so that a failure still reaches the unlock below
  // and the blocked script can end.
  const bool answered_meanwhile =
      providers.wait_for(kavro::testing::kHang) == std::future_status::ready;
  EXPECT_TRUE(answered_meanwhile) << "a serial command waited behind the inspection";
  // A zero wait only polls: the report must still be pending after the serial command was
  // answered.
  EXPECT_NE(report.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  if (answered_meanwhile) {
    EXPECT_EQ(providers.get(), shell::Reply::success("[]"));
  }

  ASSERT_EQ(::flock(lock_fd, LOCK_UN), 0);
  ASSERT_EQ(report.wait_for(kavro::testing::kHang), std::future_status::ready);
  const shell::Reply first = report.get();
  ASSERT_TRUE(first.ok) << first.json;
  auto parsed = json::parse(first.json);
  ASSERT_TRUE(parsed);
  // The script prints nothing to its output, so no renderer is recognised.
  EXPECT_FALSE((*parsed)["rendererAvailable"].get<bool>()) << first.json;
  // The number of runs in one inspection is measured, not assumed: if the first call took 2, the
  // total after the second must be 4.
  const int per_call = runs_so_far();
  EXPECT_GE(per_call, 1);

  auto again = start("ai_capabilities");
  ASSERT_EQ(again.wait_for(kavro::testing::kHang), std::future_status::ready);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(runs_so_far(), 2 * per_call) << "the second call reused the first one's inspection";
  ::close(lock_fd);
}

} // namespace
} // namespace kavro::ai
