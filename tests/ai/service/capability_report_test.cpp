/*
 * Checks the JSON report of what the AI service can do on this machine. Most of the report is
 * fixed, while the rendering members depend on the FFmpeg files found under the environment's
 * program folder. The tests point that folder at a place with nothing in it, at the packaged
 * files, and at a copy with one damaged library, then compare the result.
 */
#include "ai/service/ai_service_fixture.hpp"
#include "ai/service/detail/capability_report.hpp"
#include "core/json/reader.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;

class AiCapabilityReport : public testing::AiServiceFixture {
protected:
  // Parsing failure is recorded as a test failure and yields an empty value, so the helper returns
  // instead of reading through a missing result.
  json::Value report() {
    auto parsed = json::parse(describe_ai_capabilities(environment));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : json::Value();
  }

  // The rendering members, the rest being fixed.
  static std::string rendering(const json::Value& value) {
    // Joins a word for each flag that is true with the licence, so one string comparison covers
    // all four members. All flags false leaves the licence alone.
    return std::string(value["ffmpegBundled"] ? "bundled " : "") +
           (value["render"] ? "render " : "") + (value["rendererAvailable"] ? "available " : "") +
           value["rendererLicense"].get<std::string>();
  }
};

TEST_F(AiCapabilityReport, without_ffmpeg_nothing_renders_and_the_rest_stays_fixed) {
  // Nothing creates this folder, so there is no FFmpeg to find in it.
  environment.program_folder = temp / "program";
  const std::string text = describe_ai_capabilities(environment);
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
  // The program folder is the parent of vendor, because the report looks for vendor/ffmpeg beneath
  // it.
  environment.program_folder = kavro::testing::vendor_dir().parent_path();
  EXPECT_EQ(rendering(report()), "bundled render available LGPL");
}

TEST_F(AiCapabilityReport, a_library_off_the_manifest_is_neither_bundled_nor_rendering) {
  const stdfs::path packaged = kavro::testing::vendor_dir() / "ffmpeg";
  const stdfs::path copy = temp / "program/vendor/ffmpeg";
  stdfs::create_directories(copy);
  // Works on a copy so that the damage below does not reach the packaged files other tests use.
  for (const auto& entry : stdfs::directory_iterator(packaged)) {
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
  // Flips one bit in the middle and keeps the length, so a check of names or sizes alone would not
  // notice the change.
  bytes[bytes.size() / 2] ^= 0x01;
  kavro::testing::write_file(libraries.front(), bytes);
  environment.program_folder = temp / "program";
  // The licence is still reported although all three flags are off.
  EXPECT_EQ(rendering(report()), "LGPL");
}

} // namespace
} // namespace kavro::ai
