/*
 * Turns reply bodies that have already arrived into picture bytes or a fixed error. The OpenAI and
 * Cloudflare readers look up Base64 text in parsed JSON and share one decoder, while the mapped
 * reader parses the body itself and stops at the text it finds, leaving decoding or downloading to
 * request_mapped_image.
 */
#include "ai/media/detail/image_replies.hpp"

#include "ai/media/detail/cloudflare_image.hpp"
#include "ai/media/detail/mapped_image.hpp"
#include "ai/media/detail/openai_image.hpp"
#include "ai/transport/image_protocol.hpp"
#include "ai/transport/safe_mapping.hpp"
#include "core/json/pointer.hpp"
#include "core/json/reader.hpp"
#include "core/text/base64.hpp"

namespace kavro::ai {
namespace {

// A view built from a literal ends at its first NUL; neither signature holds one, so all 8 and all
// 3 bytes take part in the comparison.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kJpegStart = "\xFF\xD8\xFF";

} // namespace

Result<std::string> decode_image_base64(std::string_view text) {
  auto bytes = text::decode_base64(text);
  if (!bytes)
    return fail(kImageBase64Invalid);
  return std::string(bytes->begin(), bytes->end());
}

// Compares leading bytes only: an empty text matches neither prefix, and the length has no upper
// bound here, so request_mapped_image tests the size itself.
bool is_png_or_jpeg(std::string_view bytes) {
  return bytes.starts_with(kPngSignature) || bytes.starts_with(kJpegStart);
}

Result<std::string> read_openai_image_reply(const json::Value& reply) {
  const std::string* encoded = json::find_string(reply, "/data/0/b64_json");
  if (encoded == nullptr)
    return fail(kOpenAiImageNoB64);
  return decode_image_base64(*encoded);
}

Result<std::string> read_cloudflare_image_reply(const json::Value& reply) {
  // Only a boolean false refuses; a missing "success" or one of another type goes on to the
  // picture lookup.
  if (const json::Value* success = json::find_member(reply, "success");
      success && success->is_boolean() && !success->get<bool>())
    return fail(kCloudflareImageRefused);
  const std::string* encoded = json::find_string(reply, "/result/image");
  if (encoded == nullptr)
    return fail(kCloudflareNoImage);
  auto bytes = decode_image_base64(*encoded);
  if (!bytes)
    return bytes;
  if (bytes->empty() || bytes->size() > kMaxImageBytes)
    return fail(kCloudflareImageSize);
  return bytes;
}

Result<std::string> mapped_image_result(const ImageMapping& mapping, std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed)
    return fail(kMappedImageIncompatible);
  return string_at_mapping_path(*parsed, mapping.result_pointer, kMappedImageNoResult);
}

} // namespace kavro::ai
