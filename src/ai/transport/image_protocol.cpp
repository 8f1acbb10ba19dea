/*
 * Builds the request bodies of the image protocols, takes the image bytes out of JSON replies and
 * checks the settings they depend on. An image always starts from one of three project ratios,
 * which each protocol turns into its own sizes or passes on as text. User-made mappings are
 * validated before their field names become JSON keys. The Cloudflare form and address check serve
 * one fixed model and host, and the size lookup for OpenAI models depends on the order of its
 * tests. Nothing is sent from here and no state is kept.
 */
#include "ai/transport/image_protocol.hpp"

#include "core/json/pointer.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text/base64.hpp"
#include "core/text/one_of.hpp"
#include "core/text/utf8.hpp"
#include "core/url/url.hpp"
#include "core/uuid.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

namespace kavro::ai {

namespace {

// These limits count bytes, not characters, and a value exactly at the limit is accepted.
constexpr std::size_t max_image_endpoint_bytes = 300;
constexpr std::size_t max_image_field_bytes = 80;
constexpr std::size_t max_result_pointer_bytes = 150;

// Accepts a path such as "/v1/images" and the bare "/". A leading "//" is refused because a URL
// parser would read what follows as a host; a colon, query, fragment or ".." is refused anywhere
// in the path.
bool is_relative_image_path(std::string_view endpoint) {
  if (!endpoint.starts_with('/'))
    return false;
  if (endpoint != "/" && (endpoint.starts_with("//") || endpoint.size() > max_image_endpoint_bytes))
    return false;
  return endpoint.find_first_of("#:?") == std::string_view::npos &&
         endpoint.find("..") == std::string_view::npos;
}

// ASCII letters, digits and underscore only, from 1 to 80 of them. The emptiness test is needed
// because all_of is true for an empty name.
bool is_plain_field_name(std::string_view name) {
  return !name.empty() && name.size() <= max_image_field_bytes &&
         std::ranges::all_of(name, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_';
         });
}

constexpr std::array<std::string_view, 3> image_auth_styles{"x-api-key", "api-key", "bearer"};
constexpr std::array<std::string_view, 3> image_reply_forms{"url", "base64", "binary"};

// Parsed on each openai_image_size call, which reads only "model" and "nativeProjectRatios". A
// listed model gets true 16:9 sizes instead of the ones chosen by its name prefix.
constexpr std::string_view openai_image_catalog = R"([
  {"model":"gpt-image-2.5-sunburst","displayName":"GPT Image 2.5 Sunburst","nativeProjectRatios":true},
  {"model":"gpt-image-2.5-flare","displayName":"GPT Image 2.5 Flare","nativeProjectRatios":true},
  {"model":"gpt-image-2","displayName":"GPT Image 2","nativeProjectRatios":true}
])";

struct Pixels {
  std::uint32_t width;
  std::uint32_t height;
};

// Both long sides are 1024: for 16:9 the height is 1024 / 16 * 9 = 576. Used where width and
// height are sent as separate fields; no value means that the ratio is not supported.
std::optional<Pixels> mapping_pixels(std::string_view ratio) {
  if (ratio == "1:1")
    return Pixels{1024, 1024};
  if (ratio == "16:9")
    return Pixels{1024, 576};
  if (ratio == "9:16")
    return Pixels{576, 1024};
  return std::nullopt;
}

bool is_project_ratio(std::string_view ratio) {
  return ratio == "1:1" || ratio == "16:9" || ratio == "9:16";
}

// One size per ratio, in the order 1:1, 16:9, 9:16.
using RatioSizes = std::array<std::string_view, 3>;

// The array order fixes the meaning, so a list passed in another order would silently swap
// landscape and portrait.
Result<std::string> size_for(const RatioSizes& sizes, std::string_view ratio) {
  if (ratio == "1:1")
    return std::string(sizes[0]);
  if (ratio == "16:9")
    return std::string(sizes[1]);
  if (ratio == "9:16")
    return std::string(sizes[2]);
  return fail(kVideoRatioUnsupported);
}

// The first part with an image type and data wins. Other parts are passed over because the request
// allows text next to the image. The pointer refers into the reply and is valid only as long as
// the reply is unchanged.
const std::string* gemini_inline_image(const json::Value& reply) {
  const json::Value* parts = json::find_pointer(reply, "/candidates/0/content/parts");
  if (parts == nullptr || !parts->is_array())
    return nullptr;
  for (const json::Value& part : *parts) {
    const json::Value* inline_data = json::find_member(part, "inlineData");
    if (inline_data == nullptr)
      continue;
    const std::string* mime = json::find_string(*inline_data, "/mimeType");
    const std::string* data = json::find_string(*inline_data, "/data");
    if (mime != nullptr && mime->starts_with("image/") && data != nullptr)
      return data;
  }
  return nullptr;
}

// True for an empty text, so the caller must check the length as well.
bool is_hex_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

} // namespace

// The checks run from the path to the result pointer and the first failure is the one reported.
// build_image_mapping_body relies on them for its field names.
Status validate_image_mapping(const ImageMapping& mapping) {
  if (!is_relative_image_path(mapping.endpoint))
    return fail(kImagePathNotRelative);
  if (!text::is_one_of(image_auth_styles, mapping.auth) ||
      !text::is_one_of(image_reply_forms, mapping.response_type))
    return fail(kImageAuthOrReplyUnsupported);
  const std::array<std::string_view, 4> fields{mapping.prompt_field, mapping.model_field,
                                               mapping.width_field, mapping.height_field};
  if (!std::ranges::all_of(fields, is_plain_field_name))
    return fail(kImageFieldInvalid);
  // Each name is compared with the later ones only, so each pair is tested once. Names must differ
  // because they become keys of one JSON object, where a repeated key would overwrite the earlier
  // value: with "size" for both width and height, only the height would be sent.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (std::find(fields.begin() + static_cast<std::ptrdiff_t>(i) + 1, fields.end(), fields[i]) !=
        fields.end())
      return fail(kImageFieldRepeated);
  }
  // A binary reply is the image itself, so there is nothing to point at and the result pointer is
  // not looked at.
  if (mapping.response_type == "binary")
    return {};
  const std::string& pointer = mapping.result_pointer;
  // The pointer may start with "/" or "$"; only its first character and its length of at most 150
  // bytes are checked here, not whether the rest can be resolved.
  if (pointer.empty() || !(pointer.starts_with('/') || pointer.starts_with('$')) ||
      pointer.size() > max_result_pointer_bytes)
    return fail(kImageResultPointerInvalid);
  return {};
}

} // namespace kavro::ai

namespace kavro::ai {

// Validation is repeated here so that the four assignments below fill four different keys,
// whatever the caller checked before.
Result<std::string> build_image_mapping_body(const ImageMapping& mapping, std::string_view model,
                                             std::string_view prompt, std::string_view ratio) {
  if (auto valid = validate_image_mapping(mapping); !valid)
    return fail(valid.error());
  auto pixels = mapping_pixels(ratio);
  if (!pixels)
    return fail(kImageRatioUnsupported);
  json::Value body = json::Value::object();
  body[mapping.model_field] = std::string(model);
  body[mapping.prompt_field] = std::string(prompt);
  body[mapping.width_field] = pixels->width;
  body[mapping.height_field] = pixels->height;
  return json::write_compact_sorted(body);
}

Result<std::string> build_image_request_body(std::string_view protocol, std::string_view model,
                                             std::string_view prompt, std::string_view ratio) {
  // Tested before the protocol, so an unsupported ratio is reported even for an unknown protocol.
  // It also guarantees that size_for finds a size below.
  if (!is_project_ratio(ratio))
    return fail(kImageRatioUnsupported);
  if (protocol == "ark") {
    // Dereferenced without a test because the ratio is already known to be one of the three that
    // size_for handles.
    auto size = size_for({"2048x2048", "2560x1440", "1440x2560"}, ratio);
    return json::write_compact_sorted(json::Value{{"model", model},
                                                  {"prompt", prompt},
                                                  {"size", *size},
                                                  {"response_format", "b64_json"},
                                                  {"sequential_image_generation", "disabled"},
                                                  {"stream", false}});
  }
  // The ratio is passed on as text, with no pixel sizes. Both response types are requested, which
  // is why gemini_inline_image has to search the parts for the image.
  if (protocol == "gemini") {
    return json::write_compact_sorted(json::Value{
        {"contents", json::Value::array({{{"parts", json::Value::array({{{"text", prompt}}})}}})},
        {"generationConfig",
         {{"responseModalities", json::Value::array({"TEXT", "IMAGE"})},
          {"imageConfig", {{"aspectRatio", ratio}}}}}});
  }
  if (protocol == "gemini-image") {
    return json::write_compact_sorted(json::Value{
        {"model", model},
        {"input", prompt},
        {"response_format", {{"type", "image"}, {"aspect_ratio", ratio}, {"image_size", "1K"}}}});
  }
  return fail(kImageProtocolUnknown);
}

// Must be given the protocol that built the request, as each one keeps its data in another place.
// An unknown protocol leaves the pointer null and is reported as missing data.
Result<std::vector<std::uint8_t>> extract_image_data(std::string_view protocol,
                                                     const json::Value& reply) {
  const std::string* encoded = nullptr;
  if (protocol == "ark") {
    encoded = json::find_string(reply, "/data/0/b64_json");
  } else if (protocol == "gemini") {
    encoded = gemini_inline_image(reply);
  } else if (protocol == "gemini-image") {
    encoded = json::find_string(reply, "/output_image/data");
  }
  if (!encoded)
    return fail(kImageDataMissing);
  auto bytes = text::decode_base64(*encoded);
  if (!bytes)
    return fail(kImageDataEncodingInvalid);
  // The limit applies to the decoded bytes. Valid base64 that decodes to nothing is refused too.
  if (bytes->empty() || bytes->size() > kMaxImageBytes)
    return fail(kImageDataSizeInvalid);
  return std::move(*bytes);
}

// Replaces each occurrence from left to right without overlap: with the key "K1", "a-K1-K1"
// becomes "a-[REDACTED]-[REDACTED]". Only the exact key is found, not an encoded form of it.
std::string redact_key_in_text(std::string_view text, std::string_view key, std::size_t limit) {
  std::string redacted;
  // An empty key needs its own branch: searching for an empty string matches without moving
  // forward, so the loop below would never end.
  if (key.empty()) {
    redacted = text;
  } else {
    std::size_t from = 0;
    for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, from)) {
      redacted.append(text.substr(from, at - from)).append("[REDACTED]");
      from = at + key.size();
    }
    redacted.append(text.substr(from));
  }
  // Cut only after the replacement. Cutting first could split a key at the limit and leave its
  // first part unmatched in the output.
  return std::string(text::truncate_to_scalars(redacted, limit));
}

// Writes prompt, width and height as multipart form fields. The caller needs the boundary as well
// as the body, since the content type header must name the same one.
Result<CloudflareImageForm> build_cloudflare_image_form(std::string_view model,
                                                        std::string_view prompt,
                                                        std::string_view ratio) {
  if (model != kCloudflareImageModel)
    return fail(kCloudflareModelUnverified);
  auto pixels = mapping_pixels(ratio);
  if (!pixels)
    return fail(kImageRatioUnsupported);
  // A fresh random id makes it practically impossible for the prompt to contain the boundary,
  // which would end its field early.
  CloudflareImageForm form{.boundary = "Kavro" + Uuid::new_v4().to_string(), .body = {}};
  // Appends one field: the delimiter line, the header, the empty line that ends the headers, then
  // the value unescaped. The line break after the value belongs to the next delimiter.
  auto part = [&](std::string_view name, std::string_view value) {
    form.body.append("--").append(form.boundary).append("\r\n");
    form.body.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n\r\n");
    form.body.append(value).append("\r\n");
  };
  part("prompt", prompt);
  part("width", std::to_string(pixels->width));
  part("height", std::to_string(pixels->height));
  // The two extra dashes mark the end of the form; without them a reader would expect another
  // part.
  form.body.append("--").append(form.boundary).append("--\r\n");
  return form;
}

// Surrounding white space is ignored. For the official host the path has to name an account, and a
// wrong path gets another error than a wrong host.
Status check_cloudflare_base_url(std::string_view base_url) {
  auto url = url::Url::parse(text::trim(base_url));
  if (!url)
    return fail(kCloudflareOfficialHostRequired);
  // A local test service stands in for the official host.
  if (url->host() == "127.0.0.1" || url->host() == "localhost")
    return {};
  if (url->scheme() != "https" || url->host() != kCloudflareApiHost)
    return fail(kCloudflareOfficialHostRequired);
  std::string path = url->path();
  // A view into the local path string, as are the segments below, so that string has to stay
  // unchanged until the check is done. Slashes at both ends are dropped, which makes a trailing
  // "/" harmless; a doubled slash inside gives an empty segment and fails the count.
  std::string_view rest = path;
  while (rest.starts_with('/'))
    rest.remove_prefix(1);
  while (rest.ends_with('/'))
    rest.remove_suffix(1);
  std::vector<std::string_view> segments;
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
    segments.push_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  // The text after the last slash has no slash to end it, so the loop leaves it over. "a/b" gives
  // "a" from the loop and "b" here.
  segments.push_back(rest);
  // The count comes first because it keeps the index accesses within range. The account segment
  // must be exactly 32 hexadecimal digits.
  const bool shaped = segments.size() == 6 && segments[0] == "client" && segments[1] == "v4" &&
                      segments[2] == "accounts" && segments[3].size() == 32 &&
                      is_hex_digits(segments[3]) && segments[4] == "ai" && segments[5] == "run";
  if (!shaped)
    return fail(kCloudflareAccountInvalid);
  return {};
}

// The tests go from specific to general. "gpt-image-2" also begins with "gpt-image-", so without
// the catalogue test first it would get 1536x1024, which is 3:2, instead of 2048x1152 for 16:9.
Result<std::string> openai_image_size(std::string_view model, std::string_view ratio) {
  auto catalog = json::parse(openai_image_catalog);
  if (!catalog)
    return fail(kImageCatalogUnavailable);
  const bool native =
      catalog->is_array() && std::ranges::any_of(*catalog, [&](const json::Value& row) {
        // The model must match the whole name. The object test guards the member reads, and a
        // missing member falls back to null, which equals neither the model nor true.
        return row.is_object() && row.value("model", json::Value()) == json::Value(model) &&
               row.value("nativeProjectRatios", json::Value()) == json::Value(true);
      });
  if (native)
    return size_for({"1024x1024", "2048x1152", "1152x2048"}, ratio);
  // This family has one size only, so the wide ratios get an error of their own instead of a
  // square image.
  if (model.starts_with("dall-e-2")) {
    if (ratio != "1:1")
      return fail(kDallE2SquareOnly);
    return std::string("1024x1024");
  }
  if (model.starts_with("dall-e-3"))
    return size_for({"1024x1024", "1792x1024", "1024x1792"}, ratio);
  if (model.starts_with("gpt-image-"))
    return size_for({"1024x1024", "1536x1024", "1024x1536"}, ratio);
  // An unrecognised model is refused by name and ratio instead of being given a guessed size.
  return fail("尚未验证图片模型“" + std::string(model) + "”支持 " + std::string(ratio) +
              "；为避免错误构图，请先选择已适配的图片模型");
}

} // namespace kavro::ai
