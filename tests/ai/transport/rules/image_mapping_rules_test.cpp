/*
 * Pins the image side of the transport as tables of input and expected text: checking a
 * user-defined mapping, building request bodies, getting the picture out of a reply, hiding the
 * key in messages, and choosing sizes. A success is compared by its value or by "ok", a failure by
 * its message, so one string column covers both. Several rows break two rules at once, and these
 * fix which check comes first.
 */
#include "ai/transport/image_protocol.hpp"
#include "core/json/reader.hpp"
#include "core/text/base64.hpp"
#include "core/uuid.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <tuple>

namespace kavro::ai {
namespace {

TEST(AiImageMappingRules, first_broken_rule_decides) {
  // Length limits include the leading slash: "/" plus 299 letters makes 300 and passes, one more
  // fails; the result pointer stops at 150 in the same way. Field names end at 80. Matching is
  // case-sensitive, so "Bearer" and "URL" are refused where "bearer" and "url" pass. A second
  // slash at the start is refused because such a path would name another host.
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
         // Two faults at once: model_field repeats the prompt field and width_field is empty. The
         // invalid name is reported, so names are checked before repeats.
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
         // A binary reply is the picture itself, so there is nothing to point at and the empty
         // pointer is accepted.
         m.response_type = "binary";
         m.result_pointer = "";
       },
       "ok"},
      {[](ImageMapping& m) {
         // Base64 data sits inside a JSON reply, so the pointer stays required.
         m.response_type = "base64";
         m.result_pointer = "";
       },
       kImageResultPointerInvalid},
  };
  for (const auto& [change, outcome] : cases) {
    // Each row starts from a fresh valid mapping, so a change can't leak into the next row. The
    // values are positional and must follow the member order of ImageMapping.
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

namespace kavro::ai {
namespace {

// The bytes sent, or the error.
std::string shown_body(const Result<std::string>& body) {
  return body ? *body : body.error().message;
}

TEST(AiImageProtocols, request_bodies_by_protocol_and_ratio) {
  // The empty last value is the result pointer, valid here because the reply type is binary.
  const ImageMapping mapping{"/i", "bearer", "prompt", "model", "w", "h", "binary", ""};
  // The expected bodies are compact JSON with sorted keys, compared byte for byte. The ratio is
  // checked before the protocol: "nothing" with 16:10 gives the ratio error, while
  // "openai-compatible" with the good ratio 1:1 gives the protocol error.
  const std::tuple<std::string_view, std::string_view, std::string> cases[] = {
      {"ark", "9:16",
       R"({"model":"m","prompt":"p","response_format":"b64_json",)"
       R"("sequential_image_generation":"disabled","size":"1440x2560","stream":false})"},
      {"ark", "16:9",
       R"({"model":"m","prompt":"p","response_format":"b64_json",)"
       R"("sequential_image_generation":"disabled","size":"2560x1440","stream":false})"},
      {"gemini", "1:1",
       R"({"contents":[{"parts":[{"text":"p"}]}],"generationConfig":{"imageConfig":)"
       R"({"aspectRatio":"1:1"},"responseModalities":["TEXT","IMAGE"]}})"},
      {"gemini-image", "16:9",
       R"({"input":"p","model":"m","response_format":{"aspect_ratio":"16:9","image_size":"1K",)"
       R"("type":"image"}})"},
      {"openai-compatible", "1:1", std::string(kImageProtocolUnknown)},
      {"ark", "4:3", std::string(kImageRatioUnsupported)},
      {"nothing", "16:10", std::string(kImageRatioUnsupported)},
  };
  for (const auto& [protocol, ratio, outcome] : cases)
    EXPECT_EQ(shown_body(build_image_request_body(protocol, "m", "p", ratio)), outcome)
        << protocol << ratio;
  // The mapping's own field names carry the size: 16:9 becomes w 1024 and h 576, since 1024 * 9 /
  // 16 = 576.
  EXPECT_EQ(shown_body(build_image_mapping_body(mapping, "m", "p", "16:9")),
            R"({"h":576,"model":"m","prompt":"p","w":1024})");
  EXPECT_EQ(shown_body(build_image_mapping_body(mapping, "m", "p", "1:2")), kImageRatioUnsupported);
  ImageMapping broken = mapping;
  broken.auth = "Bearer";
  // Both the auth style and the ratio are wrong here; the mapping's error wins, so it is validated
  // before the ratio is looked up.
  EXPECT_EQ(shown_body(build_image_mapping_body(broken, "m", "p", "1:2")),
            kImageAuthOrReplyUnsupported);
}

TEST(AiImageProtocols, picture_is_found_decoded_and_bounded) {
  // The size limit applies to the decoded bytes, not to the longer base64 text: exactly
  // kMaxImageBytes passes and one byte more fails.
  const std::string big = text::encode_base64(std::string(kMaxImageBytes, 'a'));
  const std::string too_big = text::encode_base64(std::string(kMaxImageBytes + 1, 'a'));
  // "aGk=" decodes to "hi"; without its padding it is an encoding error. An empty string is a size
  // error, while a number counts as missing data. In the long gemini reply the text part and the
  // types "image" and "text/plain" are passed over, and the first "image/png" part is taken. The
  // same output_image reply works for "gemini-image" but not for "generic-image".
  const std::tuple<std::string_view, std::string, std::string> cases[] = {
      {"ark", R"({"data":[{"b64_json":"aGk="}]})", "hi"},
      {"ark", R"({"data":[{"b64_json":"aGk"}]})", std::string(kImageDataEncodingInvalid)},
      {"ark", R"({"data":[{"b64_json":""}]})", std::string(kImageDataSizeInvalid)},
      {"ark", R"({"data":[{"b64_json":5}]})", std::string(kImageDataMissing)},
      {"gemini",
       R"({"candidates":[{"content":{"parts":[{"text":"t"},{"inlineData":{"mimeType":"image",)"
       R"("data":"eA=="}},{"inlineData":{"mimeType":"text/plain","data":"eQ=="}},)"
       R"({"inlineData":{"mimeType":"image/png","data":"aGk="}}]}}]})",
       "hi"},
      {"gemini", R"({"candidates":[{"content":{"parts":[{"text":"t"}]}}]})",
       std::string(kImageDataMissing)},
      {"gemini-image", R"({"output_image":{"data":"aGk="}})", "hi"},
      {"generic-image", R"({"output_image":{"data":"aGk="}})", std::string(kImageDataMissing)},
      {"gemini-image", R"({"output_image":{"data":")" + big + R"("}})", "big"},
      {"gemini-image", R"({"output_image":{"data":")" + too_big + R"("}})",
       std::string(kImageDataSizeInvalid)},
  };
  for (const auto& [protocol, reply, outcome] : cases) {
    auto bytes = extract_image_data(protocol, *json::parse(reply));
    std::string got = bytes ? std::string(bytes->begin(), bytes->end()) : bytes.error().message;
    // "big" is a marker, not the expected bytes. Only the length is compared, which keeps a huge
    // picture out of a failure message; an error text would differ in length and still fail.
    if (outcome == "big") {
      EXPECT_EQ(got.size(), kMaxImageBytes) << protocol;
    } else {
      EXPECT_EQ(got, outcome) << protocol << reply.substr(0, 100);
    }
  }
}

TEST(AiImageProtocols, redaction_and_cut_by_characters) {
  // Each of these characters takes three bytes in UTF-8, so a cut that counted bytes would keep
  // too few or split one.
  std::string chinese;
  for (int i = 0; i < 500; ++i)
    chinese += "图";
  std::string first_400;
  for (int i = 0; i < 400; ++i)
    first_400 += "图";
  // The key is replaced first and the cut then counts characters of the result: with limit 12,
  // "[REDACTED]" uses 10 and two more characters fit. Matches don't overlap, so "aaaa" with key
  // "aa" gives two marks. An empty key replaces nothing, but the cut still applies.
  const std::tuple<std::string, std::string_view, std::size_t, std::string> cases[] = {
      {"bad key sk-1 and again sk-1.", "sk-1", 400, "bad key [REDACTED] and again [REDACTED]."},
      {"aaaa", "aa", 400, "[REDACTED][REDACTED]"},
      {"no key here", "", 5, "no ke"},
      {chinese, "", 400, first_400},
      {"sk-1" + chinese, "sk-1", 12, "[REDACTED]图图"},
  };
  for (const auto& [text, key, limit, outcome] : cases)
    EXPECT_EQ(redact_key_in_text(text, key, limit), outcome) << key;
}

TEST(AiImageProtocols, cloudflare_form_and_address_rules) {
  auto form = build_cloudflare_image_form(kCloudflareImageModel, "a \"cat\"", "9:16");
  ASSERT_TRUE(form.has_value());
  // This has to stop the test on failure, because substr(5) below throws on a boundary shorter
  // than five characters.
  ASSERT_TRUE(form->boundary.starts_with("Kavro"));
  EXPECT_TRUE(Uuid::parse(form->boundary.substr(5)).has_value());
  // Five characters of prefix plus the 36 of a UUID written with hyphens.
  EXPECT_EQ(form->boundary.size(), 5u + 36u);
  const std::string& b = form->boundary;
  // The prompt's quotes stay as they are because they stand in the part's content, not in its
  // header. Ratio 9:16 gives 576 by 1024, and the last boundary ends in two extra hyphens, which
  // close the form.
  EXPECT_EQ(
      form->body,
      "--" + b + "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n" + "a \"cat\"\r\n--" +
          b + "\r\nContent-Disposition: form-data; name=\"width\"\r\n\r\n576\r\n--" + b +
          "\r\nContent-Disposition: form-data; name=\"height\"\r\n\r\n1024\r\n--" + b + "--\r\n");
  auto another = build_cloudflare_image_form(kCloudflareImageModel, "p", "1:1");
  ASSERT_TRUE(another.has_value());
  // A new boundary is drawn for each form, so the body has to be sent with the boundary returned
  // beside it.
  EXPECT_NE(another->boundary, form->boundary);
  EXPECT_EQ(build_cloudflare_image_form("@cf/other", "p", "1:1").error().message,
            kCloudflareModelUnverified);
  EXPECT_EQ(build_cloudflare_image_form(kCloudflareImageModel, "p", "2:1").error().message,
            kImageRatioUnsupported);

  const std::string account(32, 'a');
  // The account is 32 hex digits in either case: 31 is too short, and 31 plus "g" has the length
  // but not the digits. One trailing slash is fine, a further path segment is not. Plain http
  // passes for the loopback hosts with any path, but for the official host it gives the same error
  // as a foreign host.
  const std::pair<std::string, std::string_view> addresses[] = {
      {"https://api.cloudflare.com/client/v4/accounts/" + account + "/ai/run", "ok"},
      {"https://api.cloudflare.com/client/v4/accounts/" + std::string(16, 'F') +
           std::string(16, '0') + "/ai/run/",
       "ok"},
      {"http://127.0.0.1:8787/anything", "ok"},
      {"http://localhost/x", "ok"},
      {"https://api.cloudflare.com/client/v4/accounts/" + std::string(31, 'a') + "/ai/run",
       kCloudflareAccountInvalid},
      {"https://api.cloudflare.com/client/v4/accounts/" + std::string(31, 'a') + "g/ai/run",
       kCloudflareAccountInvalid},
      {"https://api.cloudflare.com/client/v4/accounts/" + account + "/ai/run/x",
       kCloudflareAccountInvalid},
      {"http://api.cloudflare.com/client/v4/accounts/" + account + "/ai/run",
       kCloudflareOfficialHostRequired},
      {"https://cloudflare.example.com/client/v4/accounts/" + account + "/ai/run",
       kCloudflareOfficialHostRequired},
  };
  for (const auto& [address, outcome] : addresses) {
    auto verdict = check_cloudflare_base_url(address);
    EXPECT_EQ(verdict ? std::string("ok") : verdict.error().message, outcome) << address;
  }
}

TEST(AiImageProtocols, openai_sizes_by_model_and_ratio) {
  // Names with an extra ending, such as "dall-e-3-hd", still get a size. The gpt-image-2 names get
  // a true 16:9, 2048x1152, while "gpt-image-1" gets 1536x1024, which is 3:2. An unknown model is
  // refused even for a square, with its name and the ratio in the message.
  const std::tuple<std::string_view, std::string_view, std::string> cases[] = {
      {"gpt-image-2", "16:9", "2048x1152"},
      {"gpt-image-2.5-flare", "9:16", "1152x2048"},
      {"gpt-image-1", "16:9", "1536x1024"},
      {"gpt-image-", "9:16", "1024x1536"},
      {"dall-e-2", "1:1", "1024x1024"},
      {"dall-e-2", "9:16", std::string(kDallE2SquareOnly)},
      {"dall-e-3-hd", "9:16", "1024x1792"},
      {"gpt-image-2", "4:3", std::string(kVideoRatioUnsupported)},
      {"flux", "1:1", "尚未验证图片模型“flux”支持 1:1；为避免错误构图，请先选择已适配的图片模型"},
  };
  for (const auto& [model, ratio, outcome] : cases) {
    auto size = openai_image_size(model, ratio);
    EXPECT_EQ(size ? *size : size.error().message, outcome) << model << ratio;
  }
}

} // namespace
} // namespace kavro::ai
