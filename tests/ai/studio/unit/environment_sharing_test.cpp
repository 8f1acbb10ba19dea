#include "ai/studio/service_environment.hpp"
#include "ai/transport/upload_registry.hpp"
#include "ai/transport/video_target_locks.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"
#include "tests/device/local_devices_support.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;

class AiEnvironmentSharing : public testing::AiServiceFixture {};

// A part of the environment that the upload command and the AI commands each reach through their
// own copy: what one copy makes, every copy must see, and another environment must not.
struct SharedPart {
  std::string name;
  // Whether what is made through `made` is seen through `seen`.
  std::function<bool(const AiServiceEnvironment& made, const AiServiceEnvironment& seen)> shared;
};

TEST_F(AiEnvironmentSharing, copies_share_the_chosen_uploads_and_the_video_locks_others_do_not) {
  const stdfs::path chosen = temp / "frame.png";
  kavro::testing::write_file(chosen, "\x89PNG-frame");
  const stdfs::path target = temp / "scene.mp4";
  const SharedPart parts[] = {
      {"a chosen upload",
       [&](const AiServiceEnvironment& made, const AiServiceEnvironment& seen) {
         auto tokens = authorize_upload_files({chosen.string()}, *made.uploads);
         EXPECT_TRUE(tokens) << (tokens ? "" : tokens.error().message);
         auto entries = seen.uploads->entries().lock();
         return tokens && entries && (*entries)->contains(tokens->front().token);
       }},
      {"the save lock of a video file",
       [&](const AiServiceEnvironment& made, const AiServiceEnvironment& seen) {
         const auto held = made.locks->video_targets.of(target);
         return seen.locks->video_targets.of(target) == held;
       }},
  };
  const AiServiceEnvironment copy = environment;
  const AiServiceEnvironment other{device::testing::test_local_devices()};
  for (const SharedPart& part : parts) {
    SCOPED_TRACE(part.name);
    EXPECT_TRUE(part.shared(environment, copy));
    EXPECT_TRUE(part.shared(copy, environment));
    EXPECT_FALSE(part.shared(environment, other));
  }
}

} // namespace
} // namespace kavro::ai
