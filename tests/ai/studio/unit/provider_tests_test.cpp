// The media connection test: its capability rule, the project it leaves behind and the reply
// about the saved sample, with the scene generation played by the test.
#include "ai/commands/detail/creation_commands.hpp"
#include "ai/studio/project_locks.hpp"
#include "ai/studio/project_store.hpp"
#include "ai/studio/provider_resolution.hpp"
#include "ai/studio/provider_store.hpp"
#include "ai/studio/provider_tests.hpp"
#include "core/json/reader.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/command_call.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// Runs test_media_provider with a generation whose outcome is set by the members below. Each test
// changes those members, calls test() and looks at the answer, the recorded requests and the
// projects left in the store.
class AiProviderTests : public testing::AiServiceFixture {
protected:
  // The profile declares no video, which the capability test relies on. EXPECT is used because the
  // ASSERT macros contain a return statement that a constructor does not allow.
  AiProviderTests() {
    ProviderProfile profile = text_profile("Media");
    profile.capabilities = {"text", "image", "tts"};
    profile.image_model = "gpt-image-1";
    profile.speech_model = "tts-1";
    provider_id = profile.id;
    EXPECT_TRUE(save_provider_profile(profile, "sk-media", environment));
  }

  // A generation that records the request and saves a sample of `sample_bytes` bytes on the
  // scene, or fails with `failure`.
  MediaSampleGeneration generation() {
    // Only `this` is captured, so the members are read when the generation runs and a test can
    // change them between two calls.
    return [this](MediaSampleRequest request) -> asio::awaitable<Result<AssetRevision>> {
      // Recorded before the failure check, so a generation that fails is counted as well.
      requests.push_back(request);
      if (failure)
        co_return fail(*failure);
      const stdfs::path file =
          folder_of(request.project_id) / "assets/images" / (request.scene_id + "-sample.png");
      write_file_with_folders(file, std::string(sample_bytes, 's'));
      // With saved_sample off, the revision names a path that is never written. The generation
      // then claims success without a file behind it.
      AssetRevision revision{.id = Uuid::new_v4().to_string(),
                             .path = (saved_sample ? file : temp / "gone.png").string(),
                             .created_at = "2026-12-15T08:00:00+00:00",
                             .aspect_ratio = std::nullopt,
                             .source_text = std::nullopt};
      co_return revision;
    };
  }

  std::string test(std::string capability) {
    // Kept in a local until block_on returns. A coroutine made from a lambda reads its captures
    // from the lambda object, which must therefore outlive it.
    const MediaSampleGeneration generate = generation();
    auto answer = async::testing::block_on(
        async::default_runtime(),
        test_media_provider(provider_id, std::move(capability), generate, environment));
    // Success and error both come back as plain text, so a test compares one string in either
    // case.
    return answer ? *answer : answer.error().message;
  }

  std::string provider_id;
  std::vector<MediaSampleRequest> requests;
  // While empty, the generation succeeds. Otherwise this text is its error.
  std::optional<std::string> failure;
  std::size_t sample_bytes = 1234;
  bool saved_sample = true;
};

TEST_F(AiProviderTests, only_a_declared_image_or_speech_capability_is_tested) {
  // "text" is declared but produces no media, "video" is not declared, and "Image" and "TTS" show
  // that the comparison respects case.
  for (const char* capability : {"text", "Image", "video", "TTS", ""}) {
    EXPECT_EQ(test(capability), kMediaCapabilityNotConfigured) << capability;
  }
  EXPECT_TRUE(requests.empty());
  // The refusal comes before the project is created, so a mistyped capability leaves nothing
  // behind in the list.
  EXPECT_TRUE(list_projects(environment)->empty());
  // The same connection works with a proper capability, so the refusals above were due to the word
  // alone.
  EXPECT_EQ(test("image"),
            "真实能力调用成功，已在本机保存 1234 字节验证素材。此请求可能产生供应商费用。");
}

TEST_F(AiProviderTests, the_sample_is_made_in_a_project_of_its_own) {
  EXPECT_EQ(test("image"),
            "真实能力调用成功，已在本机保存 1234 字节验证素材。此请求可能产生供应商费用。");
  // The byte count in the reply has to follow the sample: 1234 for the first call, 7 for this one.
  sample_bytes = 7;
  EXPECT_EQ(test("tts"),
            "真实能力调用成功，已在本机保存 7 字节验证素材。此请求可能产生供应商费用。");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].capability, "image");
  EXPECT_EQ(requests[0].text, kTestImagePrompt);
  // A voice goes only with speech, so the image request has none.
  EXPECT_EQ(requests[0].voice, std::nullopt);
  EXPECT_EQ(requests[1].capability, "tts");
  EXPECT_EQ(requests[1].text, kTestSpeechText);
  EXPECT_EQ(requests[1].voice, kTestSpeechVoice);
  // Two tests of one connection share neither project nor job, so the second cannot touch the
  // sample of the first.
  EXPECT_NE(requests[0].project_id, requests[1].project_id);
  EXPECT_NE(requests[0].job_id, requests[1].job_id);

  for (const MediaSampleRequest& request : requests) {
    EXPECT_EQ(request.provider_id, provider_id);
    // Loaded from the store and not taken from the request, which proves that the project was
    // saved and outlives the test call.
    auto stored = load_project(request.project_id, environment);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->title, kTestProjectTitle);
    EXPECT_EQ(stored->brief, "付费能力验证素材保存在本机");
    EXPECT_EQ(stored->topic, "连接验证");
    EXPECT_EQ(stored->style, "简洁");
    EXPECT_EQ(stored->aspect_ratio, "1:1");
    EXPECT_EQ(stored->created_at, stored->updated_at);
    ASSERT_EQ(stored->scenes.size(), 1u);
    const AiScene& only = stored->scenes[0];
    EXPECT_EQ(only.id, request.scene_id);
    EXPECT_EQ(only.order, 1u);
    EXPECT_EQ(only.duration_seconds, 5u);
    // The scene carries the prompt and the speech text whichever capability is tested, so both
    // requests can be held against the same values.
    EXPECT_EQ(only.visual, kTestImagePrompt);
    EXPECT_EQ(only.narration, kTestSpeechText);
    EXPECT_EQ(only.subtitle, kTestSpeechText);
    EXPECT_EQ(only.visual_type, "image");
  }
}

TEST_F(AiProviderTests, a_failed_generation_leaves_the_test_project_listed) {
  failure = "UPSTREAM_ERROR：provider down";
  EXPECT_EQ(test("image"), "UPSTREAM_ERROR：provider down");
  // Without the reset the second call would fail with the first error again and never reach the
  // check of the saved file.
  failure.reset();
  saved_sample = false;
  EXPECT_EQ(test("image"), kTestSampleNotSaved);

  auto listed = list_projects(environment);
  ASSERT_TRUE(listed);
  // Both attempts leave their project: the one whose generation failed and the one whose sample
  // was not found.
  ASSERT_EQ(listed->size(), 2u);
  for (const AiProject& each : *listed) {
    EXPECT_EQ(each.title, kTestProjectTitle);
    ASSERT_EQ(each.scenes.size(), 1u);
    EXPECT_EQ(each.scenes[0].image_path, std::nullopt);
  }
}

TEST_F(AiProviderTests, an_unresolvable_connection_fails_before_any_project) {
  const MediaSampleGeneration generate = generation();
  // Called directly, since test() would use the valid provider id of the fixture.
  auto answer = async::testing::block_on(
      async::default_runtime(),
      test_media_provider(Uuid::new_v4().to_string(), "image", generate, environment));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, kConnectionNotConfigured);
  EXPECT_TRUE(list_projects(environment)->empty());
}

TEST_F(AiProviderTests, the_command_is_there_only_with_a_generation_to_run) {
  shell::CommandRegistry without;
  ASSERT_TRUE(register_ai_creation_commands(
      without, std::make_shared<const AiServiceEnvironment>(environment)));
  shell::CommandRegistry with;
  ASSERT_TRUE(register_ai_creation_commands(
      with, std::make_shared<const AiServiceEnvironment>(environment), generation()));
  kavro::testing::FakeAppHandle app;
  async::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
  shell::SerialLane lane;
  const std::string args = R"({"providerId":")" + provider_id + R"(","capability":"tts"})";
  // The arguments are empty, so the call fails. The single request counted at the end shows that
  // it never reached the generation.
  EXPECT_FALSE(
      kavro::testing::start_command(with, app, runtime, lane, "ai_test_media_provider", "{}")
          .get()
          .ok);
  const shell::Reply reply =
      kavro::testing::start_command(with, app, runtime, lane, "ai_test_media_provider", args).get();
  ASSERT_TRUE(reply.ok) << reply.json;
  // The reply is a JSON string with quotes around it, so it is parsed before the text is compared.
  EXPECT_EQ(json::parse(reply.json)->get<std::string>(),
            "真实能力调用成功，已在本机保存 1234 字节验证素材。此请求可能产生供应商费用。");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].voice, kTestSpeechVoice);
  // Registering without a generation succeeds and leaves out only this command's entry among the
  // two looked up here: ai_chat is still present.
  EXPECT_EQ(without.find("ai_test_media_provider"), nullptr);
  EXPECT_NE(without.find("ai_chat"), nullptr);
}

} // namespace
} // namespace kavro::ai
