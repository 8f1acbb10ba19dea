/*
 * Checks the path and JSON body built for each video protocol, or the error when a request cannot
 * be expressed. The helper submitted() turns either result into one string, so whole requests are
 * compared as text, with keys sorted to keep the comparison independent of insertion order. Native
 * protocols have fixed bodies, Runway requests also depend on a model catalogue, and generic ones
 * follow a configured mapping or template. The catalogue has its own test, since the Runway
 * outcomes rest on its durations and ratios.
 */
#include "ai/transport/safe_mapping.hpp"
#include "ai/video/detail/submit_requests.hpp"
#include "core/json/writer.hpp"
#include "tests/ai/tasks/rules/video_test_configs.hpp"

#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

using testing::adapter_for;
using testing::valid_task_mapping;

// "path body" with the body's keys in byte order, or the error.
std::string submitted(const VideoAdapter& adapter, std::uint32_t duration,
                      std::string_view ratio = "16:9", std::string_view prompt = "cat") {
  auto request = build_video_submit_request(adapter, prompt, ratio, duration);
  if (!request)
    return request.error().message;
  // A path never starts with the host: the adapter's base URL is left out, so the expected strings
  // begin with the relative path.
  return request->path + " " + json::write_compact_sorted(request->body);
}

// The backslash and the n are two characters here, because the result is compared with serialised
// JSON, where a newline is escaped. The hint is inserted as it is, which works only while it
// contains nothing JSON has to escape. The ratio must be one that has a hint.
std::string composed(std::string_view ratio) {
  return "cat\\nComposition: " + std::string(*aspect_composition_hint(ratio));
}

TEST(AiVideoSubmitRequests, native_bodies_as_sorted_json) {
  const std::string p = composed("16:9");
  const std::string base = "https://v.test/";
  // The duration takes a different form per protocol: a number for most, "10s" for Luma, "10" for
  // Kling, and for Omni a sentence added to the prompt. The resolution also varies in case and
  // value, from 720p to 720P and 768P, so these strings must not be unified.
  const std::tuple<std::string, std::uint32_t, std::string> cases[] = {
      {"wan-video", 15,
       "api/v1/services/aigc/video-generation/video-synthesis {\"input\":{\"prompt\":\"" + p +
           "\"},\"model\":\"m1\",\"parameters\":{\"duration\":15,\"prompt_extend\":true,"
           "\"ratio\":\"16:9\",\"resolution\":\"720P\"}}"},
      {"ark-video", 2,
       "contents/generations/tasks {\"content\":[{\"text\":\"" + p +
           "\",\"type\":\"text\"}],\"duration\":2,\"model\":\"m1\",\"ratio\":\"16:9\","
           "\"resolution\":\"720p\"}"},
      {"google-veo", 6,
       "v1beta/models/m1:predictLongRunning {\"instances\":[{\"prompt\":\"" + p +
           "\"}],\"parameters\":{\"aspectRatio\":\"16:9\",\"durationSeconds\":6,"
           "\"resolution\":\"720p\"}}"},
      {"luma-video", 10,
       "generations {\"aspect_ratio\":\"16:9\",\"model\":\"m1\",\"prompt\":\"" + p +
           "\",\"type\":\"video\",\"video\":{\"duration\":\"10s\",\"resolution\":\"720p\"}}"},
      {"google-omni", 5,
       "v1beta/interactions {\"input\":\"" + p +
           "\\nTarget duration: 5 seconds.\",\"model\":\"m1\",\"response_format\":{"
           "\"aspect_ratio\":\"16:9\",\"delivery\":\"uri\",\"resolution\":\"720p\","
           "\"type\":\"video\"}}"},
      {"minimax-video", 5,
       "v2/video_generation {\"content\":[{\"text\":\"" + p +
           "\",\"type\":\"text\"}],\"duration\":5,\"model\":\"m1\",\"ratio\":\"16:9\","
           "\"resolution\":\"768P\"}"},
      {"kling-compatible", 10,
       "videos/text2video {\"aspect_ratio\":\"16:9\",\"duration\":\"10\",\"mode\":\"std\","
       "\"model_name\":\"m1\",\"prompt\":\"" +
           p + "\"}"},
  };
  for (const auto& [id, duration, outcome] : cases)
    EXPECT_EQ(submitted(adapter_for(id, base), duration), outcome) << id;
}

TEST(AiVideoSubmitRequests, native_refusals) {
  // Where a protocol takes a range, the values just outside it are used: 1 and 16 seconds for Wan
  // and Ark, 4 and 16 for MiniMax. The others are refused for a value between or beside the ones
  // they support.
  const std::tuple<std::string, std::uint32_t, std::string, std::string_view> cases[] = {
      {"wan-video", 1, "16:9", kWanDurationUnsupported},
      {"wan-video", 16, "16:9", kWanDurationUnsupported},
      {"ark-video", 1, "9:16", kArkDurationUnsupported},
      {"ark-video", 16, "9:16", kArkDurationUnsupported},
      {"google-veo", 8, "1:1", kVeoShapeUnsupported},
      {"google-veo", 5, "16:9", kVeoShapeUnsupported},
      {"google-omni", 5, "1:1", kOmniSquareUnsupported},
      {"luma-video", 6, "16:9", kLumaDurationUnsupported},
      {"minimax-video", 4, "16:9", kMinimaxDurationUnsupported},
      {"minimax-video", 16, "16:9", kMinimaxDurationUnsupported},
      {"kling-compatible", 6, "16:9", kKlingDurationUnsupported},
      // The ratio is refused before any adapter's own check.
      {"wan-video", 99, "4:3", kVideoRatioUnsupported},
      {"runway-video", 5, "4:3", kVideoRatioUnsupported},
      {"generic-video", 5, "21:9", kVideoRatioUnsupported},
  };
  // The mapping is passed to every adapter so that the generic row fails on its ratio and not on a
  // missing configuration.
  for (const auto& [id, duration, ratio, outcome] : cases)
    EXPECT_EQ(submitted(adapter_for(id, "https://v.test/", valid_task_mapping()), duration, ratio),
              outcome)
        << id << duration << ratio;
  // The upper edge from the accepted side: 15 seconds must not give the duration error that 16
  // gives above.
  EXPECT_NE(submitted(adapter_for("ark-video", "https://v.test/"), 15, "9:16"),
            kArkDurationUnsupported);
  EXPECT_NE(submitted(adapter_for("minimax-video", "https://v.test/"), 15),
            kMinimaxDurationUnsupported);
}

TEST(AiVideoSubmitRequests, runway_catalogue_rules) {
  // The model is a parameter because the catalogue entry decides which ratios, durations and
  // resolution apply.
  auto runway = [](std::string model, std::uint32_t duration, std::string ratio,
                   std::string prompt = "cat") {
    return submitted(adapter_for("runway-video", "https://r.test/", std::nullopt, model), duration,
                     ratio, prompt);
  };
  const std::string refused_ratio(kRunwayRatioUnsupported);
  const std::string incompatible(kRunwayEntryIncompatible);
  // A ratio is refused when the model's catalogue entry has no value for it. gen4.5 lacks only the
  // square one, while h3_max has none, so the loop below expects a refusal for all three.
  EXPECT_EQ(runway("gen4.5", 5, "1:1"), refused_ratio);
  for (std::string ratio : {"16:9", "9:16", "1:1"})
    EXPECT_EQ(runway("h3_max", 5, ratio), refused_ratio);
  // This model is not in the catalogue, so there is no duration list to hold it to and even 99
  // seconds goes through. The wide ratio still becomes 1280:720, but the square one is refused.
  EXPECT_EQ(runway("other-model", 99, "16:9"),
            "v1/text_to_video {\"duration\":99,\"model\":\"other-model\",\"promptText\":\"" +
                composed("16:9") + "\",\"ratio\":\"1280:720\"}");
  EXPECT_EQ(runway("other-model", 5, "1:1"), refused_ratio);
  // The entry for veo3.1 lists 4, 6 and 8 seconds, so 5 falls into a gap and is refused.
  EXPECT_EQ(runway("veo3.1", 5, "16:9"), incompatible);
  // This entry maps a ratio to itself instead of to pixels and names a resolution, which is then
  // added to the body. The seedance2 entry has a null resolution, and its body leaves the member
  // out.
  EXPECT_EQ(runway("hailuo3", 6, "16:9"),
            "v1/text_to_video {\"duration\":6,\"model\":\"hailuo3\",\"promptText\":\"" +
                composed("16:9") + "\",\"ratio\":\"16:9\",\"resolution\":\"768p\"}");
  EXPECT_EQ(runway("seedance2", 4, "1:1"),
            "v1/text_to_video {\"duration\":4,\"model\":\"seedance2\",\"promptText\":\"" +
                std::string("cat\\nComposition: ") + std::string(*aspect_composition_hint("1:1")) +
                "\",\"ratio\":\"960:960\"}");
  // 1000 scalars with the composition line: the prompt is under 1000 alone.
  const std::size_t line =
      std::string("\nComposition: ").size() + std::string(*aspect_composition_hint("9:16")).size();
  // The limit applies to the prompt together with the composition line. 1000 - line letters plus
  // the line make exactly 1000 and pass; one letter more makes 1001 and fails. The newline counts
  // as one character here, unlike the escaped pair in composed().
  EXPECT_NE(runway("gen4.5", 5, "9:16", std::string(1000 - line, 'p')), incompatible);
  EXPECT_EQ(runway("gen4.5", 5, "9:16", std::string(1001 - line, 'p')), incompatible);
  // Scalars, not bytes: 900 three-byte characters are 900.
  std::string wide;
  // If the line were 50 characters long, this would add 850 copies: 900 scalars in total but 2600
  // bytes. A limit counted in bytes would refuse it.
  for (int i = 0; i < 900 - static_cast<int>(line); ++i)
    wide += "画";
  EXPECT_NE(runway("gen4.5", 5, "9:16", wide), incompatible);
}

TEST(AiVideoSubmitRequests, catalogue_table) {
  auto catalogue = runway_model_catalogue();
  ASSERT_TRUE(catalogue);
  // Thirteen models are in the table below and the two Veo ones are checked after it. A new
  // catalogue entry changes this count and needs a row of its own.
  ASSERT_EQ(catalogue->size(), 15u);
  // The durations run from low to high without gaps, both ends included. The ratios are the mapped
  // values for 16:9, 9:16 and 1:1 joined by commas, with an empty part where the model has none.
  struct Row {
    std::string model;
    std::uint64_t low, high;
    std::string ratios;
    bool audio;
    json::Value resolution;
  };
  // Ends in a comma so that the square value can be appended; used alone, it describes a model
  // without a square format.
  const std::string wide = "1280:720,720:1280,";
  const Row rows[] = {
      {"gen4.5", 2, 10, wide, false, nullptr},
      {"hailuo3", 5, 15, "16:9,9:16,1:1", false, "768p"},
      {"happyhorse_1_0", 3, 15, wide + "960:960", false, nullptr},
      {"seedance2", 4, 15, wide + "960:960", true, nullptr},
      {"seedance2_fast", 4, 15, wide + "960:960", true, nullptr},
      {"seedance2_mini", 4, 15, wide + "960:960", true, nullptr},
      {"gemini_omni_flash", 3, 10, wide, false, nullptr},
      {"seedance2_5", 4, 30, wide + "960:960", true, nullptr},
      {"grok_imagine_1_5", 1, 15, "16:9,9:16,1:1", false, "480p"},
      {"wan3", 2, 30, wide + "960:960", true, nullptr},
      {"gemini_omni_flash_1.1", 3, 10, wide, false, nullptr},
      {"wan3_prime", 2, 30, wide + "960:960", true, nullptr},
      {"h3_max", 5, 15, ",,", false, "480p"},
  };
  // A missing ratio yields an empty string, so a model without any gives ",,", as in the h3_max
  // row.
  auto ratios_of = [](const json::Value& mapping) {
    return mapping.value("16:9", "") + "," + mapping.value("9:16", "") + "," +
           mapping.value("1:1", "");
  };
  for (const Row& row : rows) {
    const json::Value& entry = (*catalogue)[row.model];
    // Writes the range out in full, so 2 to 10 becomes the nine values 2, 3, and so on up to 10. A
    // gap or an extra value in the catalogue then fails the comparison.
    std::vector<std::uint64_t> durations;
    for (std::uint64_t s = row.low; s <= row.high; ++s)
      durations.push_back(s);
    EXPECT_EQ(entry["durations"].get<std::vector<std::uint64_t>>(), durations) << row.model;
    EXPECT_EQ(ratios_of(entry["ratioMapping"]), row.ratios) << row.model;
    EXPECT_EQ(entry["nativeAudio"], row.audio) << row.model;
    EXPECT_EQ(entry["resolution"], row.resolution) << row.model;
    EXPECT_EQ(entry["version"], "2024-11-06");
    EXPECT_TRUE(entry["source"].is_string());
  }
  // These two stand apart because their durations have gaps, which a low and a high bound cannot
  // describe.
  for (std::string model : {"veo3.1", "veo3.1_fast"}) {
    EXPECT_EQ((*catalogue)[model]["durations"], json::Value::parse("[4,6,8]"));
    EXPECT_EQ(ratios_of((*catalogue)[model]["ratioMapping"]), wide);
    EXPECT_EQ((*catalogue)[model]["nativeAudio"], true);
  }
}

TEST(AiVideoSubmitRequests, generic_fields_and_templates) {
  GenericVideoConfig mapping = valid_task_mapping();
  // A dot in a field name opens a nested object. Both fields start with "input", so they end up
  // side by side in the same object.
  mapping.model_field = "input.model";
  mapping.duration_field = "input.seconds";
  EXPECT_EQ(submitted(adapter_for("generic-video", "https://g.test/", mapping), 7),
            "tasks {\"input\":{\"model\":\"m1\",\"seconds\":7},\"prompt\":\"" + composed("16:9") +
                "\",\"ratio\":\"16:9\"}");
  // The model already occupies input.model as a string, so the prompt cannot be placed beneath it.
  // The request is refused, and neither value overwrites the other.
  mapping.prompt_field = "input.model.text";
  EXPECT_EQ(submitted(adapter_for("generic-video", "https://g.test/", mapping), 7),
            kFieldMappingConflict);
  // With a template the field names no longer matter: the conflicting prompt field is still set,
  // yet the request builds. A placeholder that fills the whole string keeps its type, so the
  // duration stays the number 7, while placeholders within a longer string are joined as text into
  // "m1-16:9".
  mapping.body_template =
      json::Value{{"d", "${DURATION}"}, {"label", "${MODEL}-${ASPECT_RATIO}"}, {"p", "${PROMPT}"}};
  EXPECT_EQ(submitted(adapter_for("generic-video", "https://g.test/", mapping), 7),
            "tasks {\"d\":7,\"label\":\"m1-16:9\",\"p\":\"" + composed("16:9") + "\"}");
  // This builder receives only prompt, ratio and duration, and a seed is not among the variables
  // it offers, so naming one is an error and does not become null.
  mapping.body_template = json::Value{{"x", "${SEED}"}};
  EXPECT_EQ(submitted(adapter_for("generic-video", "https://g.test/", mapping), 7),
            kTemplateUnknownVariable);
  VideoAdapter bare = adapter_for("generic-video", "https://g.test/", mapping);
  // The mapping still holds the template with the unknown variable, but the adapter has lost its
  // configuration, so the missing configuration is what gets reported.
  bare.config.reset();
  EXPECT_EQ(submitted(bare, 7), kGenericVideoConfigMissing);
}

} // namespace
} // namespace kavro::ai
