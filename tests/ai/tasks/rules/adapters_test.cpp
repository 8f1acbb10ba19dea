/*
 * Checks without any network how a provider profile turns into a video backend and which text each
 * refusal gives. Helpers reduce a result to one string, either the kind or "ok" on success or the
 * error message, so most cases are table rows. Many rows break more than one rule at once; the
 * expected text then fixes the order of the checks. Further tests cover the permission flags, the
 * request bodies for two providers, the composition hints and the API key's behaviour on moves.
 */
#include "ai/tasks/adapters.hpp"
#include "ai/tasks/task_addresses.hpp"
#include "ai/transport/mapping_checks.hpp"
#include "ai/transport/metadata_checks.hpp"
#include "core/json/writer.hpp"
#include "tests/ai/tasks/rules/video_test_configs.hpp"

#include <gtest/gtest.h>
#include <regex>

namespace kavro::ai {
namespace {

using testing::outcome_of;
using testing::valid_task_mapping;

// Every profile carries a valid mapping, whatever its protocol, so the generic protocols build
// without extra setup and a refusal comes from the protocol or the model.
ProviderProfile video_profile(std::string protocol, std::optional<std::string> model = "m1") {
  ProviderProfile profile;
  profile.protocol = std::move(protocol);
  profile.base_url = "https://video.test/api/v1";
  profile.video_model = std::move(model);
  profile.video_config = valid_task_mapping();
  return profile;
}

// The kind and what identifies it: the adapter id, "openai", "fal" or "custom".
std::string chosen(const ProviderProfile& profile) {
  auto backend = video_adapter_for_provider(profile, "sk-test");
  if (!backend)
    return backend.error().message;
  // The shared adapter type covers several protocols, so its id tells them apart; the other
  // alternatives are identified by their type alone.
  if (const auto* native = std::get_if<VideoAdapter>(&*backend))
    return native->adapter_id;
  if (std::holds_alternative<OpenAiVideoAdapter>(*backend))
    return "openai";
  if (std::holds_alternative<FalKlingAdapter>(*backend))
    return "fal";
  return "custom";
}

TEST(AiVideoAdapters, protocol_chooses_the_adapter) {
  // Three short names are aliases: ark, gemini and generic-media lead to ark-video, google-veo and
  // generic-video. Matching is case-sensitive, so Ark fails, and plain openai is no alias for
  // openai-video.
  const std::pair<std::string, std::string> cases[] = {
      {"ark", "ark-video"},
      {"ark-video", "ark-video"},
      {"gemini", "google-veo"},
      {"google-veo", "google-veo"},
      {"generic-media", "generic-video"},
      {"generic-video", "generic-video"},
      {"wan-video", "wan-video"},
      {"google-omni", "google-omni"},
      {"luma-video", "luma-video"},
      {"runway-video", "runway-video"},
      {"minimax-video", "minimax-video"},
      {"kling-compatible", "kling-compatible"},
      {"openai-video", "openai"},
      {"CUSTOM_HTTP_JSON", "custom"},
      {"Ark", std::string(kVideoProtocolUnsupported)},
      {"WAN-VIDEO", std::string(kVideoProtocolUnsupported)},
      {"openai", std::string(kVideoProtocolUnsupported)},
  };
  for (const auto& [protocol, outcome] : cases)
    EXPECT_EQ(chosen(video_profile(protocol)), outcome) << protocol;

  // The default model m1 would be refused here, because this protocol accepts a specific model.
  auto fal = video_profile("fal-kling", std::string(kFalKlingModel));
  EXPECT_EQ(chosen(fal), "fal");
  // A missing model gives a different text for each builder: the general one here, and the
  // unsupported-model text for fal-kling.
  EXPECT_EQ(chosen(video_profile("wan-video", std::nullopt)), kVideoModelInvalid);
  EXPECT_EQ(chosen(video_profile("fal-kling", std::nullopt)), kFalModelUnsupported);
  // The custom kind is not validated here and keeps the whole profile.
  auto custom = video_profile("CUSTOM_HTTP_JSON", std::nullopt);
  // Neither the broken address nor the missing model stops the custom kind.
  custom.base_url = "not a url";
  auto backend = video_adapter_for_provider(custom, "sk-x");
  ASSERT_TRUE(backend);
  EXPECT_EQ(std::get<CustomHttpJsonBackend>(*backend).profile, custom);
  EXPECT_EQ(std::get<CustomHttpJsonBackend>(*backend).api_key.text(), "sk-x");
}

// The rows pin this order: adapter id, address syntax, address policy, query or fragment, model,
// mapping. For example, "not a url" with the unknown id wan reports the protocol, and a plain http
// address with an empty model reports the address.
TEST(AiVideoAdapters, builder_checks_in_order) {
  const GenericVideoConfig mapping = valid_task_mapping();
  GenericVideoConfig broken = mapping;
  // An unknown auth kind makes the mapping invalid. It is refused for generic-video but ignored
  // for ark-video.
  broken.auth = "cookie";
  struct BuildCase {
    std::string base_url;
    std::string model;
    std::string adapter_id;
    std::optional<GenericVideoConfig> config;
    std::string outcome;
  };
  const std::string https = "https://video.test/api";
  const BuildCase cases[] = {
      {"not a url", "m", "wan", std::nullopt, std::string(kVideoProtocolUnsupported)},
      {"not a url", "m", "wan-video", std::nullopt, std::string(kVideoBaseUrlInvalid)},
      {"http://video.test/api", "", "wan-video", std::nullopt, std::string(kProviderUrlRefused)},
      {"http://localhost:8080/api", "m", "wan-video", std::nullopt, "ok"},
      {"http://127.0.0.2/api", "m", "wan-video", std::nullopt, std::string(kProviderUrlRefused)},
      {"https://u:p@video.test/", "m", "wan-video", std::nullopt, std::string(kProviderUrlRefused)},
      {https + "?", "", "wan-video", std::nullopt, std::string(kVideoBaseUrlHasQuery)},
      {https + "#", "m", "wan-video", std::nullopt, std::string(kVideoBaseUrlHasQuery)},
      {https, "", "wan-video", std::nullopt, std::string(kVideoModelInvalid)},
      {https, std::string(200, 'm'), "wan-video", std::nullopt, "ok"},
      {https, std::string(201, 'm'), "wan-video", std::nullopt, std::string(kVideoModelInvalid)},
      {https, "a..b", "wan-video", std::nullopt, std::string(kVideoModelInvalid)},
      {https, "a?b", "wan-video", std::nullopt, std::string(kVideoModelInvalid)},
      {https, "a#b", "wan-video", std::nullopt, std::string(kVideoModelInvalid)},
      {https, "m", "generic-video", std::nullopt, std::string(kGenericMappingMissing)},
      {https, "m", "generic-video", broken, std::string(kTaskAuthOrMethodUnsupported)},
      {https, "m", "generic-video", mapping, "ok"},
      // Other ids carry a mapping unvalidated.
      {https, "m", "ark-video", broken, "ok"},
  };
  for (const BuildCase& item : cases) {
    auto adapter =
        build_video_adapter(item.base_url, "sk", item.model, item.adapter_id, item.config);
    EXPECT_EQ(outcome_of(adapter), item.outcome) << item.base_url << " " << item.adapter_id;
    if (adapter) {
      // A new adapter starts with an empty settings object and no permissions; both come from
      // apply_adapter_settings.
      EXPECT_EQ(adapter->settings, json::Value::object());
      EXPECT_FALSE(adapter->allow_local_ai || adapter->allow_lan_ai);
    }
  }
}

TEST(AiVideoAdapters, settings_grant_permissions_only_for_literal_true) {
  // The string "true" and the number 1 grant nothing, and neither does a true inside an array,
  // because the flags are read from a top-level object.
  const std::pair<std::string, std::pair<bool, bool>> cases[] = {
      {R"({"allowLocalAi":true,"allowLanAi":true})", {true, true}},
      {R"({"allowLocalAi":"true","allowLanAi":1})", {false, false}},
      {R"({"allowLanAi":true})", {false, true}},
      {R"([{"allowLocalAi":true}])", {false, false}},
      {"null", {false, false}},
  };
  for (const auto& [settings, flags] : cases) {
    const json::Value value = json::Value::parse(settings);
    auto adapter =
        apply_adapter_settings(testing::adapter_for("wan-video", "https://video.test/"), value);
    EXPECT_EQ(adapter.allow_local_ai, flags.first) << settings;
    EXPECT_EQ(adapter.allow_lan_ai, flags.second) << settings;
    // The value is kept as given, even when it is null or an array and grants nothing.
    EXPECT_EQ(adapter.settings, value);
  }
  auto profile = video_profile("fal-kling", std::string(kFalKlingModel));
  // For a profile the permissions come from its model metadata, and local access does not bring
  // LAN access with it.
  profile.model_metadata = {{"allowLocalAi", true}};
  auto fal = video_adapter_for_provider(profile, "k");
  ASSERT_TRUE(fal);
  EXPECT_TRUE(std::get<FalKlingAdapter>(*fal).allow_local_ai);
  EXPECT_FALSE(std::get<FalKlingAdapter>(*fal).allow_lan_ai);
}

TEST(AiVideoAdapters, openai_and_fal_builders) {
  EXPECT_EQ(outcome_of(build_openai_video_adapter("https://api.test/v1?", "k", "")),
            kOpenAiBaseUrlHasQuery);
  // The empty model passes here because this builder does not check it; the request builder below
  // does.
  EXPECT_EQ(outcome_of(build_openai_video_adapter("https://api.test/v1", "k", "")), "ok");
  // The model is checked before the address.
  EXPECT_EQ(outcome_of(build_fal_kling_adapter("bad", "k", "fal-ai/other")), kFalModelUnsupported);
  // The same bad address now gets past the model check and is reported itself.
  EXPECT_EQ(outcome_of(build_fal_kling_adapter("bad", "k", kFalKlingModel)), kVideoBaseUrlInvalid);
  EXPECT_EQ(outcome_of(build_fal_kling_adapter("https://fal.test/#", "k", kFalKlingModel)),
            kFalBaseUrlHasQuery);

  // The model, the ratio and the duration are each broken in turn. A square ratio and 5 seconds
  // are refused for this provider, although the fal request below accepts 1:1.
  const std::tuple<std::string, std::string, std::uint32_t, std::string> refusals[] = {
      {"", "16:9", 4, std::string(kVideoModelInvalid)},
      {std::string(201, 'm'), "16:9", 4, std::string(kVideoModelInvalid)},
      {"sora-2", "1:1", 4, std::string(kOpenAiRatioUnsupported)},
      {"sora-2", "16:9", 5, std::string(kOpenAiSecondsUnsupported)},
      {"sora-2", "9:16", 8, "ok"},
  };
  for (const auto& [model, ratio, seconds, outcome] : refusals)
    EXPECT_EQ(outcome_of(build_openai_video_request(model, "p", ratio, seconds)), outcome);

  auto form = build_openai_video_request("sora-2", "a cat", "16:9", 12);
  ASSERT_TRUE(form);
  // After the prefix come 12 + 1 + 19 = 32 hex digits with a fixed 4 in thirteenth place, the
  // layout of a random version 4 UUID without its dashes.
  EXPECT_TRUE(std::regex_match(form->boundary, std::regex("Kavro[0-9a-f]{12}4[0-9a-f]{19}")));
  const std::string& b = form->boundary;
  // Spells out one form part byte for byte: the boundary line, the header, an empty line and the
  // value, each ended by CRLF.
  auto part = [&](std::string name, std::string value) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
  };
  // The order of the parts is fixed, 16:9 turns into the size 1280x720, and the closing boundary
  // ends in two dashes.
  EXPECT_EQ(form->body, part("model", "sora-2") + part("prompt", "a cat") +
                            part("size", "1280x720") + part("seconds", "12") + "--" + b + "--\r\n");
  // The same input gives another boundary, so it is drawn anew for each request and not derived
  // from the content.
  EXPECT_NE(build_openai_video_request("sora-2", "a cat", "16:9", 12)->boundary, b);

  // Both arguments are wrong here, and the ratio is reported first. With a valid ratio the next
  // line reaches the duration check.
  EXPECT_EQ(outcome_of(build_fal_kling_request("p", "4:3", 7)), kVideoRatioUnsupported);
  EXPECT_EQ(outcome_of(build_fal_kling_request("p", "16:9", 7)), kFalDurationUnsupported);
  auto fal = build_fal_kling_request("a cat", "1:1", 10);
  ASSERT_TRUE(fal);
  // The duration goes out as the string "10", not as a number. The composition hint is appended to
  // the prompt after a line break, in addition to the aspect_ratio field.
  EXPECT_EQ(json::write_compact_sorted(*fal),
            R"({"aspect_ratio":"1:1","duration":"10","prompt":"a cat\nComposition: square 1:1 )"
            R"(composition; compose natively for square framing, keep the main subject and )"
            R"(important text inside the central safe area"})");
}

TEST(AiVideoAdapters, composition_hints) {
  EXPECT_EQ(*aspect_composition_hint("16:9"),
            "landscape horizontal 16:9 composition; compose natively for widescreen framing, "
            "keep the main subject and important text inside the central safe area");
  EXPECT_EQ(*aspect_composition_hint("9:16"),
            "portrait vertical 9:16 composition; compose natively for vertical framing, keep the "
            "main subject and important text inside the central safe area");
  EXPECT_TRUE(aspect_composition_hint("1:1"));
  // Ratios are compared exactly: a trailing space or line break is not trimmed, and an empty ratio
  // has no default.
  for (std::string_view ratio : {"4:3", "16:9 ", "", "1:1\n"})
    EXPECT_EQ(outcome_of(aspect_composition_hint(ratio)), kVideoRatioUnsupported);
}

TEST(AiVideoAdapters, key_is_wiped_when_moved_from_or_dropped) {
  ApiKey key(std::string("sk-short"));
  ApiKey moved(std::move(key));
  EXPECT_EQ(moved.text(), "sk-short");
  // The standard leaves a moved-from std::string unspecified, so being empty is a promise ApiKey
  // has to keep itself. A short text matters because it usually sits inside the string object,
  // where a move copies its bytes.
  EXPECT_TRUE(key.text().empty()); // NOLINT(bugprone-use-after-move): the wipe is the point
  ApiKey copy = moved;
  // Replaces the short key with one too long for the usual inline buffer, so the assignment also
  // covers text held on the heap.
  copy = ApiKey(std::string(64, 'k'));
  EXPECT_EQ(copy.text(), std::string(64, 'k'));
}

} // namespace
} // namespace kavro::ai
