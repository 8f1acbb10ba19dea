/*
 * Covers what providers offer and how their replies and bindings are judged: protocol
 * capabilities, model list parsing, and the checks on model metadata. The helpers turn a result
 * into one string, either the compact output or the error message, so success and failure share a
 * table. Binding cases are built as JSON text and read into a ModelBinding before validation, so
 * they also pass through the record reader. Several tables hold inputs with more than one fault,
 * which fixes the order of the checks.
 */
#include "ai/transport/mapping_checks.hpp"
#include "ai/transport/metadata_checks.hpp"
#include "ai/transport/model_list.hpp"
#include "ai/transport/provider_protocols.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::ai {
namespace {

// Joins with commas in the order returned, so the expected strings pin the order of capabilities
// as well as their presence. An unknown protocol gives an empty string.
std::string capabilities_shown(std::string_view protocol) {
  std::string shown;
  for (std::string_view capability : protocol_capabilities(protocol))
    shown += std::string(shown.empty() ? "" : ",") + std::string(capability);
  return shown;
}

TEST(AiProviderProtocols, capabilities_and_capability_spellings) {
  // Protocol names match by exact case: "Gemini" yields nothing, although the lower-case
  // "gemini-image" is known.
  const std::pair<std::string_view, std::string_view> protocols[] = {
      {"gemini-image", "image"},
      {"Gemini", ""},
      {"CUSTOM_HTTP_JSON", "text,image,video,tts"},
      {"openai-compatible", "text,image,tts"},
      {"generic-media", "image,video,tts"},
      {"ark", "text,image,video"},
      {"kling-compatible", "video"},
      {"elevenlabs", "tts"},
      {"OLLAMA_NATIVE", "text"},
      {"", ""}};
  for (const auto& [protocol, capabilities] : protocols)
    EXPECT_EQ(capabilities_shown(protocol), capabilities) << protocol;
  // The accepted spellings form a fixed set, not a case-insensitive match. "TEXT" maps to "text"
  // but "Text" gives no value, and "IMAGE" is refused while "IMAGE_GENERATION" maps to "image".
  const std::pair<std::string_view, std::string_view> spellings[] = {{"TEXT", "text"},
                                                                     {"TTS", "tts"},
                                                                     {"IMAGE_GENERATION", "image"},
                                                                     {"VIDEO_GENERATION", "video"},
                                                                     {"IMAGE", "none"},
                                                                     {"VIDEO", "none"},
                                                                     {"Text", "none"},
                                                                     {"video", "video"}};
  for (const auto& [text, capability] : spellings)
    EXPECT_EQ(normalize_capability_name(text).value_or("none"), capability) << text;
}

// Puts the models one after another without a separator. An empty result means the reply was
// accepted but held no usable model, which differs from a reply that failed with a message.
std::string listed(std::string_view content_type, std::string_view body) {
  auto models = parse_model_list(content_type, body);
  if (!models)
    return models.error().message;
  std::string shown;
  for (const DiscoveredModel& model : *models)
    shown += write_discovered_model_compact(model);
  return shown;
}

// An unusable entry is dropped without failing the whole list, while an unknown outer structure is
// an error. That is why an empty "data" array gives no models but an empty "list" array gives
// MODEL_LIST_FORMAT_UNSUPPORTED.
TEST(AiModelList, reads_the_provider_shapes) {
  // The repeated "models/" prefix is stripped in full, so "models/models/gemini-x" becomes
  // "gemini-x" and a bare "models/" disappears. When "data" is not an array, "models" is read
  // instead. Repeated models collapse to one, but repeated capabilities stay: "IMAGE_GENERATION"
  // and "image" give "image" twice, while "IMAGE" and 3 are dropped. "Ark" does not match a
  // protocol and becomes null. An id of 201 bytes is skipped. HTML is recognized by content type
  // even with an empty body, or by the body despite a JSON content type.
  const std::tuple<std::string_view, std::string, std::string_view> cases[] = {
      {"application/json",
       R"({"data":[{"id":"models/models/gemini-x","displayName":"Gemini X"},{"id":"models/"},)"
       R"({"id":"  spaced  ","name":"spaced"}]})",
       R"({"model":"gemini-x","displayName":"Gemini X","capabilities":[],"protocol":null})"
       R"({"model":"spaced","displayName":null,"capabilities":[],"protocol":null})"},
      {"", R"({"data":{"x":1},"models":[{"name":"llama3:8b"},{"name":"llama3:8b","id":7}]})",
       R"({"model":"llama3:8b","displayName":null,"capabilities":[],"protocol":null})"},
      {"", R"(["a","b","a",5,{"x":1}])",
       R"({"model":"a","displayName":null,"capabilities":[],"protocol":null})"
       R"({"model":"b","displayName":null,"capabilities":[],"protocol":null})"},
      {"",
       R"({"result":{"models":[{"model_id":"m","capabilities":["IMAGE_GENERATION","image","IMAGE",3],)"
       R"("protocol":"ark"},{"modelId":"n","protocol":"Ark","display_name":"N one",)"
       R"("architecture":{"output_modalities":["image","text"]},"capabilities":["image"]}]}})",
       R"({"model":"m","displayName":null,"capabilities":["image","image"],"protocol":"ark"})"
       R"({"model":"n","displayName":"N one","capabilities":["image","text"],"protocol":null})"},
      {"", R"({"tags":[{"id":"t","architecture":{"output_modalities":["text","image"]}}]})",
       R"({"model":"t","displayName":null,"capabilities":["text","image"],"protocol":null})"},
      {"", R"({"data":[]})", ""},
      {"", R"({"data":[{"id":")" + std::string(201, 'm') + R"("}]})", ""},
      {"", R"({"list":[]})", "MODEL_LIST_FORMAT_UNSUPPORTED：服务返回的模型列表结构无法识别"},
      {"", "", "INVALID_JSON：API返回空响应"},
      {"text/html; charset=utf-8", "",
       "HTML_RESPONSE：API地址返回的是网页，不是API响应，请检查Base URL/接口路径。"},
      {"application/json", " \n <!DOCTYPE HTML><p>",
       "HTML_RESPONSE：API地址返回的是网页，不是API响应，请检查Base URL/接口路径。"},
      {"", "{data:[]}", "INVALID_JSON：API响应不是有效JSON"},
  };
  for (const auto& [content_type, body, outcome] : cases)
    EXPECT_EQ(listed(content_type, body), outcome) << body;
}

TEST(AiModelList, bounds_bytes_before_parsing_and_entries_after) {
  // Entries are named m0, m1 and so on. They have to differ, since duplicates are merged and would
  // bring the count below the limit under test.
  auto entries = [](std::size_t count) {
    std::string body = R"({"data":[)";
    for (std::size_t i = 0; i < count; ++i)
      body += std::string(i ? "," : "") + "\"m" + std::to_string(i) + "\"";
    return body + "]}";
  };
  auto five_thousand = parse_model_list("", entries(5000));
  // Stops the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(five_thousand.has_value());
  EXPECT_EQ(five_thousand->size(), 5000u);
  EXPECT_EQ(listed("", entries(5001)), kModelListTooLarge);

  // A list padded with blanks to the byte limit, then one byte more.
  std::string body = R"({"data":["m"]})";
  // Blanks after the closing brace are valid JSON, so the padding changes the byte count without
  // changing the parsed list.
  body += std::string(kMaxModelListBytes - body.size(), ' ');
  EXPECT_EQ(listed("", body),
            R"({"model":"m","displayName":null,"capabilities":[],"protocol":null})");
  // The same list with one more blank is refused, which shows that the raw bytes count, not the
  // size of the parsed content.
  EXPECT_EQ(listed("", body + " "), "MODEL_LIST_FORMAT_UNSUPPORTED：模型响应超过安全上限");
}

constexpr std::string_view uuid = "6b1d2c3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";

std::string binding_verdict(std::string_view binding_text) {
  auto binding = json::read_record<ModelBinding>(binding_text);
  // EXPECT is used because ASSERT can't appear in a function that returns a value. The early
  // return below takes over the job of keeping the empty result from being dereferenced.
  EXPECT_TRUE(binding.has_value()) << binding_text;
  if (!binding)
    return {};
  auto verdict = validate_model_metadata(*binding);
  return verdict ? "ok" : verdict.error().message;
}

// `metadata` is pasted in as raw JSON, so the text null gives a JSON null and quotes must come
// from the caller. `extra` follows directly after it and has to begin with its own comma, as
// video_config does.
std::string binding(std::string_view protocol, std::string_view capability,
                    std::string_view metadata, std::string_view extra = "") {
  return R"({"id":")" + std::string(uuid) + R"(","name":"n","model":"m","protocol":")" +
         std::string(protocol) + R"(","capability":")" + std::string(capability) +
         R"(","metadata":)" + std::string(metadata) + std::string(extra) + "}";
}

// A row expecting an early error often has a later fault too. "Text" is an invalid capability, yet
// the CUSTOM_HTTP_JSON rows that use it report the missing, unreadable or invalid mapping instead.
TEST(AiModelMetadata, checks_run_in_their_order) {
  // A complete task configuration without `auth`, which passes as it stands. The row with
  // "auth":"cookie" repeats these fields, so the refusal there comes from the added member.
  constexpr std::string_view video_config =
      R"(,"video":{"submitEndpoint":"/s","statusEndpoint":"/t","idPointer":"/id",)"
      R"("statusPointer":"/s","resultPointer":"/r","modelField":"m","promptField":"p",)"
      R"("ratioField":"r","durationField":"d"})";
  // One more than the 100 characters that are accepted for a name; a model of 200 characters
  // passes in the same row. A name of blanks only is refused like one that is too long.
  const std::string long_name = std::string(101, 'n');
  // The frame {"pad":""} takes 10 bytes, so 15990 letters give 16000 bytes and pass, while 15991
  // give 16001 and fail. Durations 1 and 60 pass; 0, 61 and 5.0 do not, the last because it isn't
  // written as an integer. A tier that is present but null is refused, unlike one that is absent.
  // Image sides of 64 and 4096 pass and 4097 fails; 16:9 accepts 4096x64, so the shape check does
  // not demand the exact ratio, but 1:1 refuses 1024x1000.
  const std::pair<std::string, std::string_view> cases[] = {
      {binding("OLLAMA_NATIVE", "text", "null"), "ok"},
      {binding("OLLAMA_NATIVE", "image", "null"), kBindingIdentityInvalid},
      {binding("OLLAMA_NATIVE", "Text", "null"), kBindingIdentityInvalid},
      {R"({"id":"not-a-uuid","name":"n","model":"m","protocol":"ark","capability":"text"})",
       kBindingIdentityInvalid},
      {R"({"id":"{6B1D2C3E-4F5A-4B6C-8D7E-9F0A1B2C3D4E}","name":"n","model":"m","protocol":"ark",)"
       R"("capability":"text"})",
       "ok"},
      {R"({"id":")" + std::string(uuid) + R"(","name":")" + std::string(100, 'n') +
           R"(","model":")" + std::string(200, 'm') + R"(","protocol":"ark","capability":"text"})",
       "ok"},
      {R"({"id":")" + std::string(uuid) + R"(","name":")" + long_name +
           R"(","model":"m","protocol":"ark","capability":"text"})",
       kBindingIdentityInvalid},
      {R"({"id":")" + std::string(uuid) +
           R"(","name":"  ","model":"m","protocol":"ark","capability":"text"})",
       kBindingIdentityInvalid},
      // Secrets come first, then the HTTP mapping, before the identity.
      {binding("OLLAMA_NATIVE", "image", R"({"token":"abc"})"), kMetadataSecretMember},
      {binding("CUSTOM_HTTP_JSON", "Text", "{}"), kBindingNeedsHttpMapping},
      {binding("CUSTOM_HTTP_JSON", "Text", R"({"genericHttp":5})"), kBindingHttpMappingUnreadable},
      {binding("CUSTOM_HTTP_JSON", "Text",
               R"({"genericHttp":{"method":"GET","endpoint":"/x","auth":"Bearer"}})"),
       "HTTP方法或认证策略无效"},
      {binding("CUSTOM_HTTP_JSON", "tts",
               R"({"genericHttp":{"method":"GET","endpoint":"/x","auth":"none"}})"),
       "ok"},
      {binding("generic-image", "image", "{}"), kBindingNeedsImageMapping},
      {binding("generic-image", "image", R"({"genericImage":[]})"), kBindingImageMappingUnreadable},
      {binding("generic-image", "image",
               R"({"genericImage":["/i","bearer","p","m","w","p","url","/data"]})"),
       "图片请求映射字段不能重复"},
      {binding("generic-image", "image",
               R"({"genericImage":["/i","bearer","p","m","w","h","url","/data"]})"),
       "ok"},
      {binding("generic-video", "video", "null"), kBindingNeedsVideoConfig},
      {binding("generic-media", "video", "null", video_config), "ok"},
      {binding("generic-media", "video", "null",
               R"(,"video":{"submitEndpoint":"/s","statusEndpoint":"/t","idPointer":"/id",)"
               R"("statusPointer":"/s","resultPointer":"/r","modelField":"m","promptField":"p",)"
               R"("ratioField":"r","durationField":"d","auth":"cookie"})"),
       kTaskAuthOrMethodUnsupported},
      {binding("ark", "text", R"({"pad":")" + std::string(15990, 'p') + R"("})"), "ok"},
      {binding("ark", "text", R"({"pad":")" + std::string(15991, 'p') + R"("})"),
       kMetadataTooLarge},
      {binding("ark", "text", R"({"costClass":"LOW","speedClass":"UNKNOWN"})"), "ok"},
      {binding("ark", "text", R"({"costClass":null})"), kMetadataTierInvalid},
      {binding("ark", "text", R"({"qualityClass":"high"})"), kMetadataTierInvalid},
      {binding("ark", "text",
               R"({"video":{"aspectRatios":["16:9"],"resolutions":["720p"],"durations":[1,60]}})"),
       "ok"},
      {binding("ark", "text", R"({"video":{"resolutions":[],"durations":[]}})"),
       kVideoCatalogFieldInvalid},
      {binding("ark", "text", R"({"video":{"aspectRatios":[""],"resolutions":[],"durations":[]}})"),
       kVideoCatalogTextInvalid},
      {binding("ark", "text",
               R"({"video":{"aspectRatios":[],"resolutions":[")" + std::string(30, 'r') +
                   R"("],"durations":[]}})"),
       kVideoCatalogTextInvalid},
      {binding("ark", "text", R"({"video":{"aspectRatios":[],"resolutions":[],"durations":[61]}})"),
       kVideoCatalogDurationInvalid},
      {binding("ark", "text",
               R"({"video":{"aspectRatios":[],"resolutions":[],"durations":[5.0]}})"),
       kVideoCatalogDurationInvalid},
      {binding("ark", "text", R"({"video":{"aspectRatios":[],"resolutions":[],"durations":[0]}})"),
       kVideoCatalogDurationInvalid},
      {binding("ark", "text",
               R"({"imageSizes":{"9:16":"1152x2048","1:1":"64x64","16:9":"4096x64"}})"),
       "ok"},
      {binding("ark", "text", R"({"imageSizes":[]})"), kImageSizesInvalid},
      {binding("ark", "text", R"({"imageSizes":{"4:3":"1024x768"}})"), kImageSizeRatioInvalid},
      {binding("ark", "text", R"({"imageSizes":{"1:1":1024}})"), kImageSizeNotText},
      {binding("ark", "text", R"({"imageSizes":{"1:1":"1024X1024"}})"), kImageSizeNeedsX},
      {binding("ark", "text", R"({"imageSizes":{"1:1":"+1024x1024"}})"), kImageWidthInvalid},
      {binding("ark", "text", R"({"imageSizes":{"1:1":"1024x1024x"}})"), kImageHeightInvalid},
      {binding("ark", "text", R"({"imageSizes":{"9:16":"2048x1152"}})"), kImageSizeOutOfShape},
      {binding("ark", "text", R"({"imageSizes":{"1:1":"1024x1000"}})"), kImageSizeOutOfShape},
      {binding("ark", "text", R"({"imageSizes":{"16:9":"4097x1024"}})"), kImageSizeOutOfShape},
      // Names in ascending order: "16:9" is looked at before "1:1".
      {binding("ark", "text", R"({"imageSizes":{"1:1":"x","16:9":"1x1"}})"), kImageSizeOutOfShape},
  };
  // In the last row both sizes are wrong, and the reported error depends on which name sorts
  // first: after the shared "1", the character "6" comes before ":".
  for (const auto& [text, outcome] : cases)
    EXPECT_EQ(binding_verdict(text), outcome) << text;
}

// The search descends through objects and arrays. It looks at member names that suggest a secret
// and, under other names, at text that resembles a literal key.
TEST(AiModelMetadata, embedded_secrets_are_refused_wherever_they_stand) {
  // Names match regardless of case, hyphens and underscores, so "API__KEY" counts as an API key.
  // Such a member must hold text with the ${API_KEY} reference: null, 5 and an object containing
  // the reference are refused. Literals are judged by length: 16 characters after "sk-" or "Bearer
  // " pass and 17 do not. A number of 23 digits shows that a value too large for 64 bits does not
  // disturb the walk.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"api_key":"${API_KEY}"})", "ok"},
      {R"({"Api-Key":"Key ${API_KEY}","a":{"Authorization":"Bearer ${API_KEY}"}})", "ok"},
      {R"({"API__KEY":"abc"})", kMetadataSecretMember},
      {R"({"x":[{"pass_word":null}]})", kMetadataSecretMember},
      {R"({"credential":{"k":"${API_KEY}"}})", kMetadataSecretMember},
      {R"({"Token":5})", kMetadataSecretMember},
      {R"(["sk-0123456789abcdef"])", "ok"},
      {R"(["sk-0123456789abcdefg"])", kMetadataLiteralCredential},
      {R"({"note":{"deep":"Bearer 0123456789abcdef"}})", "ok"},
      {R"({"note":{"deep":"Bearer 0123456789abcdefg"}})", kMetadataLiteralCredential},
      {R"({"header":"Bearer ${API_KEY} and more text"})", "ok"},
      // Members in ascending order: the literal under "a" is met before the secret member "token".
      {R"({"token":"x","a":"sk-0123456789abcdefghij"})", kMetadataLiteralCredential},
      {"null", "ok"},
      {"12345678901234567890123", "ok"},
  };
  for (const auto& [text, outcome] : cases) {
    // The parse result is dereferenced without a check, so a new row must contain valid JSON.
    auto verdict = reject_embedded_secrets(*json::parse(text));
    EXPECT_EQ(verdict ? std::string("ok") : verdict.error().message, outcome) << text;
  }
}

TEST(AiModelMetadata, task_mapping_rules_for_authentication) {
  // Generic over `change` so that each expectation can pass its own lambda. The configuration is
  // read anew on every call, so changes never add up between expectations.
  auto config = [](auto change) {
    GenericVideoConfig c = *json::read_record<GenericVideoConfig>(std::string_view(
        R"({"submitEndpoint":"s","statusEndpoint":"t/{id}","idPointer":"/id",)"
        R"("statusPointer":"/s","resultPointer":"/r","modelField":"m","promptField":"p",)"
        R"("ratioField":"r","durationField":"d"})"));
    change(c);
    auto verdict = validate_generic_video_config(c);
    return verdict ? std::string("ok") : verdict.error().message;
  };
  // These headers carry the key reference, so the number of entries is what causes the refusal.
  std::map<std::string, std::string> seventeen;
  for (int i = 0; i < 17; ++i)
    seventeen["x-" + std::to_string(i)] = "${API_KEY}";
  EXPECT_EQ(config([](GenericVideoConfig&) {}), "ok");
  // Auth names are matched by exact case: this one is accepted as written, while "Bearer" with a
  // capital is refused on the next line.
  EXPECT_EQ(config([](GenericVideoConfig& c) { c.auth = "x-goog-api-key"; }), "ok");
  EXPECT_EQ(config([](GenericVideoConfig& c) { c.auth = "Bearer"; }), kTaskAuthOrMethodUnsupported);
  // A name that the HTTP layer manages itself may not carry the credential, just as in the HTTP
  // mapping rules.
  EXPECT_EQ(config([](GenericVideoConfig& c) { c.auth_header = "Content-Length"; }),
            kTaskAuthFieldInvalid);
  EXPECT_EQ(config([](GenericVideoConfig& c) { c.auth_prefix = std::string(41, 'p'); }),
            kTaskAuthFieldInvalid);
  // The dot in the name is refused as a query error; the next expectation gets the same error with
  // a 513-byte value under another name.
  EXPECT_EQ(config([](GenericVideoConfig& c) { c.query = {{"a.b", "v"}}; }), kTaskQueryInvalid);
  EXPECT_EQ(config([](GenericVideoConfig& c) {
              c.query = {{"a_b-c", std::string(513, 'v')}};
            }),
            kTaskQueryInvalid);
  EXPECT_EQ(config([&](GenericVideoConfig& c) { c.headers = seventeen; }), kTaskHeadersTooMany);
  // The text before the reference matters: "Key " is accepted, "Basic " is refused below.
  EXPECT_EQ(config([](GenericVideoConfig& c) { c.headers = {{"X-Key", "Key ${API_KEY}"}}; }), "ok");
  EXPECT_EQ(config([](GenericVideoConfig& c) {
              c.headers = {{"X-Key", "Basic ${API_KEY}"}};
            }),
            kTaskHeaderUnsafe);
  // This header passes with plain literal text, so the key reference is not demanded for every
  // header name.
  EXPECT_EQ(config([](GenericVideoConfig& c) {
              c.headers = {{"X-Runway-Version", "2024-11-06"}};
            }),
            "ok");
  // File variables start at FILE_1, so FILE_0 lies just below the range.
  EXPECT_EQ(config([](GenericVideoConfig& c) {
              c.file_fields = {{"image", "FILE_0"}};
            }),
            file_field_invalid);
}

} // namespace
} // namespace kavro::ai
