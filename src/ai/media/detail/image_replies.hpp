#pragma once

// What the image adapters read from a provider's reply once it has arrived: where each one's
// picture lies and how it is checked. Nothing here sends; the adapters call these on the body
// they received, and so does the fuzz target of the replies.

#include "ai/records/image_mapping.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <string>
#include <string_view>

namespace kavro::ai {

// The Base64 text decoded (standard alphabet, exact padding), or "图片数据编码无效".
Result<std::string> decode_image_base64(std::string_view text);

// PNG signature (8 bytes) or JPEG start (3 bytes), at most 26,214,400 bytes; empty passes here.
bool is_png_or_jpeg(std::string_view bytes);

// The picture of an OpenAI-style reply: the Base64 text at "/data/0/b64_json", decoded.
Result<std::string> read_openai_image_reply(const json::Value& reply);

// The picture of a Cloudflare reply: refused when "success" is false, else the Base64 text at
// "/result/image", decoded, of 1 byte up to the image limit.
Result<std::string> read_cloudflare_image_reply(const json::Value& reply);

// The text that the mapping's result pointer finds in a JSON reply body, still as sent: Base64
// or a link, as the mapping's response type says.
Result<std::string> mapped_image_result(const ImageMapping& mapping, std::string_view body);

} // namespace kavro::ai
