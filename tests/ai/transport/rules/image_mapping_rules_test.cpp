#include "ai/transport/image_protocol.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace kavro::ai {
namespace {

TEST(AiImageMappingRules, first_broken_rule_decides) {
  const std::pair<std::function<void(ImageMapping&)>, std::string_view> cases[] = {
      {[](ImageMapping&) {}, "ok"},
      {[](ImageMapping& m) { m.endpoint = "/"; }, "ok"},
      {[](ImageMapping& m) { m.endpoint = "/a b\\c"; }, "ok"},
      {[](ImageMapping& m) { m.endpoint = "/" + std::string(299, 'p'); }, "ok"},
      {[](ImageMapping& m) { m.endpoint = "/" + std::string(300, 'p'); }, kImagePathNotRelative},
      {[](ImageMapping& m) { m.endpoint = ""; }, kImagePathNotRelative},
      {[](ImageMapping& m) { m.endpoint = "images"; }, kImagePathNotRelative},
      {[](ImageMapping& m) { m.endpoint = "//evil.test/x"; }, kImagePathNotRelative},
      {[](ImageMapping& m) { m.endpoint = "/a/../b"; }, kImagePathNotRelative},
      {[](ImageMapping& m) { m.endpoint = "/a?b"; }, kImagePathNotRelative},
      {[](ImageMapping& m) { m.endpoint = "/a#b"; }, kImagePathNotRelative},
      {[](ImageMapping& m) { m.endpoint = "/a:b"; }, kImagePathNotRelative},
      {[](ImageMapping& m) { m.auth = "Bearer"; }, kImageAuthOrReplyUnsupported},
      {[](ImageMapping& m) { m.response_type = "URL"; }, kImageAuthOrReplyUnsupported},
      {[](ImageMapping& m) { m.prompt_field = std::string(80, 'p'); }, "ok"},
      {[](ImageMapping& m) { m.prompt_field = std::string(81, 'p'); }, kImageFieldInvalid},
      {[](ImageMapping& m) { m.height_field = "image-height"; }, kImageFieldInvalid},
      {[](ImageMapping& m) { m.height_field = "image_height"; }, "ok"},
      {[](ImageMapping& m) { m.model_field = "prompt"; }, kImageFieldRepeated},
      {[](ImageMapping& m) {
         m.model_field = "prompt";
         m.width_field = "";
       },
       kImageFieldInvalid},
      {[](ImageMapping& m) { m.result_pointer = ""; }, kImageResultPointerInvalid},
      {[](ImageMapping& m) { m.result_pointer = "data"; }, kImageResultPointerInvalid},
      {[](ImageMapping& m) { m.result_pointer = "$.data[0].url"; }, "ok"},
      {[](ImageMapping& m) { m.result_pointer = "/" + std::string(149, 'd'); }, "ok"},
      {[](ImageMapping& m) { m.result_pointer = "/" + std::string(150, 'd'); },
       kImageResultPointerInvalid},
      {[](ImageMapping& m) {
         m.response_type = "binary";
         m.result_pointer = "";
       },
       "ok"},
      {[](ImageMapping& m) {
         m.response_type = "base64";
         m.result_pointer = "";
       },
       kImageResultPointerInvalid},
  };
  for (const auto& [change, outcome] : cases) {
    ImageMapping mapping{"/images", "bearer", "prompt", "model",
                         "width",   "height", "url",    "/data/0"};
    change(mapping);
    auto verdict = validate_image_mapping(mapping);
    EXPECT_EQ(verdict ? std::string("ok") : verdict.error().message, outcome)
        << mapping.endpoint << " " << mapping.prompt_field << " " << mapping.result_pointer;
  }
}

} // namespace
} // namespace kavro::ai
