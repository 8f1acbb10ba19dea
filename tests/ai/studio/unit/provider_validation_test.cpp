/*
 * Checks the rules that a provider profile must pass and the order in which they are applied. Each
 * table row changes one valid profile from the fixture and names the message expected from
 * validate_provider_profile, or an empty text if it should pass. Since validation returns the
 * first error, a row has to satisfy the rules before the one it aims at, and some rows set extra
 * fields just for that. The cases are plain TESTs, as validation needs only the profile and no
 * folders.
 */
#include "ai/studio/detail/provider_validation.hpp"
#include "ai/transport/metadata_checks.hpp"
#include "core/url/url.hpp"
#include "shell/runtime_profile.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::ai {
namespace {

using Fixture = testing::AiServiceFixture;

// One row of the table. `change` works on a fresh valid profile, so rows do not depend on each
// other.
struct ValidationCase {
  std::string what;
  std::function<void(ProviderProfile&)> change;
  std::string error; // empty: valid
};

// Read from the built-in runtime profile, so the row about the own service keeps working when that
// address changes.
std::string cloud_host() {
  return std::string(url::Url::parse(shell::built_in_runtime_profile().server_url)->host());
}

// In the order of the checks: each row breaks the rule it names and passes those before it.
TEST(AiProviderValidation, each_rule_in_check_order_with_its_message) {
  const std::string names(kProviderNameOrModelInvalid);
  // The first row changes nothing and proves that the starting profile is valid, so each later
  // error comes from its own change. Limits are inclusive: a name of 80 passes and one of 81
  // fails. Repeated capabilities are accepted up to four entries, and the fifth makes the list
  // invalid.
  const std::vector<ValidationCase> cases = {
      {"valid", [](ProviderProfile&) {}, ""},
      {"id no UUID", [](ProviderProfile& p) { p.id = "text-1"; }, names},
      {"name blank", [](ProviderProfile& p) { p.name = " \u3000 "; }, names},
      {"name of 80 bytes", [](ProviderProfile& p) { p.name = std::string(80, 'n'); }, ""},
      {"name of 81 bytes", [](ProviderProfile& p) { p.name = std::string(81, 'n'); }, names},
      {"text model of 160 bytes", [](ProviderProfile& p) { p.text_model = std::string(160, 'm'); },
       ""},
      {"text model of 161 bytes", [](ProviderProfile& p) { p.text_model = std::string(161, 'm'); },
       names},
      {"secret in metadata",
       [](ProviderProfile& p) {
         // The expected text comes from calling reject_embedded_secrets on the same metadata, as
         // validation hands its error on unchanged.
         p.model_metadata = json::Value{{"apiKey", "sk-live-abcdef"}};
       },
       reject_embedded_secrets(json::Value{{"apiKey", "sk-live-abcdef"}}).error().message},
      {"protocol unknown", [](ProviderProfile& p) { p.protocol = "OpenAI-Compatible"; },
       std::string(kProtocolUnsupported)},
      {"preset empty", [](ProviderProfile& p) { p.preset_id = ""; }, std::string(kPresetUnknown)},
      {"preset openai with video, before any model is looked at",
       [](ProviderProfile& p) {
         p.preset_id = "openai";
         p.capabilities = {"text", "video"};
       },
       std::string(kPresetMismatch)},
      {"preset custom with a capability its protocol lacks",
       [](ProviderProfile& p) {
         // Under the custom preset a capability the protocol lacks is reported as a preset
         // mismatch. The later video row, which sets no preset, gets the protocol message for the
         // same kind of error.
         p.preset_id = "custom";
         p.protocol = "anthropic";
         p.capabilities = {"image"};
       },
       std::string(kPresetMismatch)},
      {"preset claude",
       [](ProviderProfile& p) {
         p.preset_id = "claude";
         p.protocol = "anthropic";
       },
       ""},
      {"2001 bindings", [](ProviderProfile& p) { p.models.assign(2001, Fixture::binding("text")); },
       std::string(kTooManyBindings)},
      {"binding with a bad identity",
       [](ProviderProfile& p) {
         // The row above holds 2001 copies of one binding. They are duplicates too, yet the count
         // is what gets reported, so it is checked first.
         p.models = {Fixture::binding("text")};
         p.models[0].id = "b1";
       },
       std::string(kBindingIdentityInvalid)},
      {"duplicate binding id",
       [](ProviderProfile& p) { p.models.assign(2, Fixture::binding("text")); },
       std::string(kDuplicateBinding)},
      {"nothing declared without a preset", [](ProviderProfile& p) { p.capabilities.clear(); },
       std::string(kNoCapability)},
      {"nothing declared with preset replicate",
       [](ProviderProfile& p) {
         // Without a preset an empty list is refused, as in the row before. With this preset it is
         // allowed.
         p.capabilities.clear();
         p.preset_id = "replicate";
       },
       ""},
      {"bindings and no capabilities skip the model checks",
       [](ProviderProfile& p) {
         // The binding supplies the model here. The text model is emptied as well, to show that it
         // is not demanded once no capability is declared.
         p.capabilities.clear();
         p.text_model.clear();
         p.models = {Fixture::binding("image")};
       },
       ""},
      {"image without a model",
       [](ProviderProfile& p) {
         p.capabilities = {"text", "image"};
       },
       capability_model_missing("image")},
      {"image with a blank model",
       [](ProviderProfile& p) {
         // Blanks count as no model. The message is written out here, while the row before takes
         // it from capability_model_missing, so the wording itself is pinned down once.
         p.capabilities = {"image"};
         p.image_model = "  ";
       },
       "请填写 image 能力的模型 ID"},
      {"a word that is no capability, before the list shape",
       [](ProviderProfile& p) { p.capabilities = {"speech"}; }, "请填写 speech 能力的模型 ID"},
      {"capability outside the protocol",
       [](ProviderProfile& p) {
         // The model is filled in so that the check for a missing model passes and the protocol
         // check is reached.
         p.capabilities = {"video"};
         p.video_model = "v";
       },
       std::string(kCapabilityNotInProtocol)},
      {"fal with another model",
       [](ProviderProfile& p) {
         p.protocol = "fal-kling";
         p.capabilities = {"video"};
         p.video_model = "fal-ai/kling-video/v2.5-turbo/pro/image-to-video";
       },
       std::string(kFalModelOnly)},
      {"fal without a video model, video not declared",
       [](ProviderProfile& p) {
         // The model rule of this protocol holds even when video is not declared. The preset is
         // set because an empty capability list without one would be refused earlier, with another
         // message.
         p.protocol = "fal-kling";
         p.capabilities.clear();
         p.preset_id = "custom";
       },
       std::string(kFalModelOnly)},
      {"fal with its model",
       [](ProviderProfile& p) {
         p.protocol = "fal-kling";
         p.capabilities = {"video"};
         p.video_model = std::string(kFalVideoModel);
       },
       ""},
      {"five entries text", [](ProviderProfile& p) { p.capabilities.assign(5, "text"); },
       std::string(kCapabilityListInvalid)},
      {"four entries text", [](ProviderProfile& p) { p.capabilities.assign(4, "text"); }, ""},
      {"base URL with blanks around it",
       [](ProviderProfile& p) { p.base_url = "  https://api.example.com/v1 \t"; }, ""},
      {"base URL not absolute", [](ProviderProfile& p) { p.base_url = "api.example.com/v1"; },
       std::string(kBaseUrlInvalid)},
      {"base URL on the own cloud service",
       [](ProviderProfile& p) { p.base_url = "https://" + cloud_host() + "/v1"; },
       std::string(kOwnServiceRefused)},
      {"local endpoint not allowed",
       [](ProviderProfile& p) { p.base_url = "http://localhost:11434"; },
       "PERMISSION_DENIED：本机AI服务默认关闭，请明确允许后使用"},
      {"local endpoint allowed",
       [](ProviderProfile& p) {
         // The same address is refused in the row before. Only the consent in the metadata makes
         // the difference.
         p.base_url = "http://localhost:11434";
         p.model_metadata = json::Value{{"allowLocalAi", true}};
       },
       ""},
      {"stored key of 32768 bytes",
       [](ProviderProfile& p) { p.api_key_ciphertext = std::string(32768, 'A'); }, ""},
      {"stored key of 32769 bytes",
       [](ProviderProfile& p) { p.api_key_ciphertext = std::string(32769, 'A'); },
       std::string(kApiKeyTooLong)},
  };
  for (const ValidationCase& c : cases) {
    ProviderProfile profile = Fixture::text_profile();
    c.change(profile);
    const Status result = validate_provider_profile(profile);
    // On an unexpected success the placeholder "<valid>" is compared with the expected error,
    // which gives a readable mismatch and avoids reading an error that does not exist.
    if (c.error.empty())
      EXPECT_TRUE(result) << c.what << ": " << result.error().message;
    else
      EXPECT_EQ(result ? std::string("<valid>") : result.error().message, c.error) << c.what;
  }
}

TEST(AiProviderValidation, two_thousand_bindings_pass_the_count) {
  ProviderProfile profile = Fixture::text_profile();
  // Each binding is made by its own call to get its own id. Copies of one, as in the row with
  // 2001, would fail as duplicates and say nothing about the limit.
  for (int i = 0; i < 2000; ++i)
    profile.models.push_back(Fixture::binding("text"));
  EXPECT_TRUE(validate_provider_profile(profile));
}

} // namespace
} // namespace kavro::ai
