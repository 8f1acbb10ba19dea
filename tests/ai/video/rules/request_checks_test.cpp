/*
 * Checks the rules a video request must meet before it is submitted, without any network. The
 * tables start from a request that passes, change a few fields and compare the result with "ok" or
 * one exact error text. Some rows break two rules at once, and these fix the order in which the
 * rules are applied: general limits first, then what the chosen backend can express. Between them,
 * one test follows how a request turns into the variables that body templates use.
 */
#include "ai/transport/metadata_checks.hpp"
#include "ai/video/detail/capability_checks.hpp"
#include "ai/video/detail/request_limits.hpp"
#include "ai/video/detail/submit_requests.hpp"
#include "tests/ai/tasks/rules/video_test_configs.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace kavro::ai {
namespace {

using testing::adapter_for;
using testing::outcome_of;
using testing::valid_task_mapping;

// The defaults pass the general limits as well as the Veo rules, so the outcome of a table row
// comes from its own change. A default that broke either set would fail the rows that expect "ok".
VideoGenerationRequest plain_request(std::uint32_t duration = 8, std::string ratio = "16:9") {
  VideoGenerationRequest request;
  request.prompt = "a cat";
  request.model = "veo-3.1-generate";
  request.aspect_ratio = std::move(ratio);
  request.duration = duration;
  return request;
}

// One table row: the change is applied to a new plain request, and the outcome is "ok" or the full
// error text. The name only labels a failure.
struct RequestCase {
  std::string name;
  std::function<void(VideoGenerationRequest&)> change;
  std::string outcome;
};

TEST(AiVideoRequestLimits, bounds_in_order) {
  const std::string over(kVideoRequestOverLimits);
  // Most bounds are tested at the edge: 8000 characters of prompt pass and 8001 do not, 60 seconds
  // pass and 61 do not. The blank prompt includes U+3000, the ideographic space, so blank means
  // more than ASCII white space.
  const RequestCase cases[] = {
      {"plain", [](auto&) {}, "ok"},
      {"blank prompt", [](auto& r) { r.prompt = " \t\u3000"; }, over},
      {"prompt 8000", [](auto& r) { r.prompt = std::string(8000, 'p'); }, "ok"},
      {"prompt 8001", [](auto& r) { r.prompt = std::string(8001, 'p'); }, over},
      {"empty model", [](auto& r) { r.model.clear(); }, over},
      {"model 201", [](auto& r) { r.model = std::string(201, 'm'); }, over},
      {"duration 0", [](auto& r) { r.duration = 0; }, over},
      {"duration 60", [](auto& r) { r.duration = 60; }, "ok"},
      {"duration 61", [](auto& r) { r.duration = 61; }, over},
      {"width 63", [](auto& r) { r.width = 63; }, over},
      {"width 64, height 4096",
       [](auto& r) {
         // One row covers the smallest width and the largest height that are allowed; 63 and 4097
         // in the rows around it are refused.
         r.width = 64;
         r.height = 4096;
       },
       "ok"},
      {"height 4097", [](auto& r) { r.height = 4097; }, over},
      {"fps 121", [](auto& r) { r.fps = 121; }, over},
      {"fps 0", [](auto& r) { r.fps = 0; }, over},
      {"negative 4001", [](auto& r) { r.negative_prompt = std::string(4001, 'n'); }, over},
      {"nine images", [](auto& r) { r.reference_images.assign(9, "i"); }, over},
      {"five videos", [](auto& r) { r.reference_videos.assign(5, "v"); }, over},
      {"five audio", [](auto& r) { r.reference_audio.assign(5, "a"); }, over},
      {"ratio and limits",
       [](auto& r) {
         // Both fields are wrong here. The limits error shows that the numeric bounds are checked
         // before the ratio.
         r.aspect_ratio = "4:3";
         r.duration = 0;
       },
       over},
      {"ratio", [](auto& r) { r.aspect_ratio = "4:3"; }, std::string(kVideoRatioUnsupported)},
      {"secret options",
       [](auto& r) {
         r.provider_options = {{"apiKey", "x"}};
       },
       std::string(kMetadataSecretMember)},
      {"key placeholder",
       [](auto& r) {
         // A placeholder in place of a literal value is accepted under the same member name that
         // is refused in the row above.
         r.provider_options = {{"apiKey", "${API_KEY}"}};
       },
       "ok"},
      {"options 16000",
       [](auto& r) {
         // The size that counts is that of the serialised options. The wrapping {"o":""} takes 8
         // characters, so 15992 + 8 = 16000 just fits, and one more character in the next row goes
         // over.
         r.provider_options = {{"o", std::string(15992, 'o')}};
       },
       "ok"},
      {"options 16001",
       [](auto& r) {
         r.provider_options = {{"o", std::string(15993, 'o')}};
       },
       std::string(kVideoOptionsTooLarge)},
      {"quality 51", [](auto& r) { r.quality = std::string(51, 'q'); },
       std::string(kVideoQualityInvalid)},
      {"resolution 50", [](auto& r) { r.resolution = std::string(50, 'r'); }, "ok"},
  };
  // Each row gets its own request, so a change cannot leak into the next row.
  for (const RequestCase& item : cases) {
    VideoGenerationRequest request = plain_request();
    item.change(request);
    EXPECT_EQ(outcome_of(check_video_request_limits(request)), item.outcome) << item.name;
  }
}

TEST(AiVideoRequestLimits, template_variables) {
  VideoGenerationRequest request = plain_request();
  request.reference_images = {"img-1", "img-2"};
  request.reference_audio = {"aud-1"};
  request.first_frame = "first";
  request.provider_options = {{"k", 1}};
  request.width = 640;
  TemplateVariables variables = video_request_variables(request);
  // Inputs that were not set, such as the seed or the frame rate, read as null, while an empty
  // list of reference videos reads as an empty array. A template can thus tell a missing value
  // from an empty list.
  EXPECT_EQ(variables.size(), 21u);
  // The first frame wins over the reference images, although both are set here.
  EXPECT_EQ(variables["IMAGE_URL"], "first");
  EXPECT_EQ(variables["AUDIO_URL"], "aud-1");
  EXPECT_TRUE(variables["VIDEO_URL"].is_null());
  EXPECT_TRUE(variables["SEED"].is_null());
  EXPECT_TRUE(variables["FPS"].is_null());
  EXPECT_TRUE(variables["AUDIO_ENABLED"].is_null());
  // Numbers stay numbers and are not turned into text, so a template can place them in a JSON body
  // as they are.
  EXPECT_EQ(variables["WIDTH"], 640);
  EXPECT_EQ(variables["DURATION"], 8);
  EXPECT_EQ(variables["PROMPT"], "a cat");
  EXPECT_EQ(variables["REFERENCE_IMAGES"], json::Value::parse(R"(["img-1","img-2"])"));
  EXPECT_EQ(variables["REFERENCE_VIDEOS"], json::Value::array());
  EXPECT_EQ(variables["PROVIDER_OPTIONS"], json::Value::parse(R"({"k":1})"));
  // Without a first frame, IMAGE_URL falls back to the first reference image, "img-1". Once the
  // images are cleared as well, nothing is left and it becomes null.
  request.first_frame.reset();
  request.source_video = "src";
  // The variables are built again because the earlier set was made from the request before these
  // changes.
  variables = video_request_variables(request);
  EXPECT_EQ(variables["IMAGE_URL"], "img-1");
  EXPECT_EQ(variables["VIDEO_URL"], "src");
  request.reference_images.clear();
  EXPECT_TRUE(video_request_variables(request)["IMAGE_URL"].is_null());
}

TEST(AiVideoCapabilities, veo_rules_in_order) {
  // Optional inputs count as used once they are set, whatever their value: audio switched off and
  // an empty options object are both refused as extensions. Resolution names are case-sensitive,
  // so "720P" fails where "1080p" passes.
  const RequestCase cases[] = {
      {"text only", [](auto&) {}, "ok"},
      {"dry build first",
       [](auto& r) {
         // Five seconds is a duration Veo does not take, and a width is an extension it does not
         // take. The shape error wins, so the body is tried before the extensions are looked at.
         r.duration = 5;
         r.width = 100;
       },
       std::string(kVeoShapeUnsupported)},
      {"width", [](auto& r) { r.width = 100; }, std::string(kVeoExtensionsUnsupported)},
      {"audio off", [](auto& r) { r.audio_enabled = false; },
       std::string(kVeoExtensionsUnsupported)},
      {"options", [](auto& r) { r.provider_options = json::Value::object(); },
       std::string(kVeoExtensionsUnsupported)},
      {"negative and seed",
       [](auto& r) {
         r.negative_prompt = "blur";
         r.seed = 7;
       },
       "ok"},
      {"four images", [](auto& r) { r.reference_images.assign(4, "i"); },
       std::string(kVeoReferenceModes)},
      {"last without first", [](auto& r) { r.last_frame = "l"; }, std::string(kVeoReferenceModes)},
      {"image and first frame",
       [](auto& r) {
         // Reference images and a first frame are two separate modes, and each is accepted without
         // the other.
         r.reference_images = {"i"};
         r.first_frame = "f";
       },
       std::string(kVeoReferenceModes)},
      {"image on an older model",
       [](auto& r) {
         r.reference_images = {"i"};
         r.model = "ignored";
       },
       "ok"},
      {"three images at 6 s",
       [](auto& r) {
         // Three images are within the limit that four exceed, so only the duration is wrong here.
         r.reference_images.assign(3, "i");
         r.duration = 6;
       },
       std::string(kVeoNeedsEightSeconds)},
      {"first and last at 4 s",
       [](auto& r) {
         // It is the last frame that brings in the eight-second rule: the next row keeps the first
         // frame and the 4 seconds and passes.
         r.first_frame = "f";
         r.last_frame = "l";
         r.duration = 4;
       },
       std::string(kVeoNeedsEightSeconds)},
      {"first alone at 4 s",
       [](auto& r) {
         r.first_frame = "f";
         r.duration = 4;
       },
       "ok"},
      {"1080p at 6 s",
       [](auto& r) {
         // The higher resolution is itself allowed, as the row after this one shows, but it ties
         // the clip to eight seconds.
         r.resolution = "1080p";
         r.duration = 6;
       },
       std::string(kVeoNeedsEightSeconds)},
      {"1080p at 8 s", [](auto& r) { r.resolution = "1080p"; }, "ok"},
      {"720P", [](auto& r) { r.resolution = "720P"; }, std::string(kVeoResolutionUnsupported)},
  };
  for (const RequestCase& item : cases) {
    VideoGenerationRequest request = plain_request();
    item.change(request);
    // The adapter's model is what the Veo 3.1 rule reads, not the request's.
    EXPECT_EQ(outcome_of(check_veo_request(
                  adapter_for("google-veo", "https://g.test/", std::nullopt, "veo-3.1-preview"),
                  request)),
              item.outcome)
        << item.name;
  }
  VideoGenerationRequest with_image = plain_request();
  with_image.reference_images = {"i"};
  EXPECT_EQ(outcome_of(check_veo_request(
                adapter_for("google-veo", "https://g.test/", std::nullopt, "veo-3.0"), with_image)),
            kVeoImagesNeedVeo31);
  // Six seconds would also break the eight-second rule for images. The error stays the same, so
  // the model is checked before the duration.
  with_image.duration = 6;
  EXPECT_EQ(outcome_of(check_veo_request(
                adapter_for("google-veo", "https://g.test/", std::nullopt, "veo-3.0"), with_image)),
            kVeoImagesNeedVeo31);
}

TEST(AiVideoCapabilities, backends) {
  // The task mapping goes into every profile, though the generic protocol is the one whose rows
  // depend on it. Its missing body template is what makes advanced inputs fail there.
  auto backend_of = [](std::string protocol, std::string model) {
    ProviderProfile profile;
    profile.protocol = std::move(protocol);
    profile.base_url = "https://v.test/";
    profile.video_model = std::move(model);
    profile.video_config = valid_task_mapping();
    return *video_adapter_for_provider(profile, "k");
  };
  // Five seconds at 16:9 suits the backends this request is paired with, so the negative prompt is
  // the only thing they can object to.
  VideoGenerationRequest advanced = plain_request(5);
  advanced.negative_prompt = "blur";
  GenericVideoConfig templated = valid_task_mapping();
  templated.body_template = json::Value{{"p", "${PROMPT}"}};
  // Built directly from an adapter because backend_of has no way to pass a mapping with a body
  // template.
  VideoBackend generic_template =
      VideoAdapter(adapter_for("generic-video", "https://v.test/", templated));
  struct BackendCase {
    VideoBackend backend;
    VideoGenerationRequest request;
    std::string outcome;
  };
  // The same request can pass one backend and fail another: 5 seconds is fine for Kling on fal but
  // not for Veo, and 59 seconds at 1:1 passes where nothing beyond the general limits applies. The
  // "gemini" protocol with a Veo model ends up under the Veo rules.
  const BackendCase cases[] = {
      {backend_of("generic-video", "m"), advanced, std::string(kAdvancedNeedsTemplate)},
      {generic_template, advanced, "ok"},
      // Nothing further is checked for a mapping: its template expresses ratios and durations.
      {backend_of("generic-video", "m"), plain_request(59, "1:1"), "ok"},
      {backend_of("wan-video", "m"), advanced, std::string(kAdvancedInputsUnsupported)},
      {backend_of("wan-video", "m"), plain_request(16), std::string(kWanDurationUnsupported)},
      {backend_of("CUSTOM_HTTP_JSON", "m"), advanced, std::string(kAdvancedInputsUnsupported)},
      {backend_of("CUSTOM_HTTP_JSON", "m"), plain_request(59, "1:1"), "ok"},
      {backend_of("openai-video", ""), plain_request(8, "1:1"),
       std::string(kOpenAiRatioUnsupported)},
      {backend_of("openai-video", ""), plain_request(12, "9:16"), "ok"},
      {backend_of("openai-video", ""), plain_request(6), std::string(kOpenAiSecondsUnsupported)},
      {backend_of("fal-kling", std::string(kFalKlingModel)), plain_request(5, "1:1"), "ok"},
      {backend_of("fal-kling", std::string(kFalKlingModel)), plain_request(6),
       std::string(kFalDurationUnsupported)},
      {backend_of("fal-kling", std::string(kFalKlingModel)), advanced,
       std::string(kAdvancedInputsUnsupported)},
      {backend_of("gemini", "veo-3.1"), plain_request(5), std::string(kVeoShapeUnsupported)},
      // The request limits come first, for every backend.
      {backend_of("fal-kling", std::string(kFalKlingModel)), plain_request(0),
       std::string(kVideoRequestOverLimits)},
  };
  // The rows have no names, so the index identifies a failing one.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(outcome_of(check_video_capabilities(cases[i].backend, cases[i].request)),
              cases[i].outcome)
        << i;
}

} // namespace
} // namespace kavro::ai
