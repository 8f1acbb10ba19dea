// An image provider's reply body as ai_generate_image reads it, through each adapter's reader:
// the built-in protocols ("ark", "gemini", "gemini-image"), the OpenAI-style and Cloudflare
// replies, and a mapped service's result pointer. The first byte picks the reader; for a mapped
// service the next line is the mapping's result pointer.

#include "ai/media/detail/image_replies.hpp"
#include "ai/records/image_mapping.hpp"
#include "ai/transport/image_protocol.hpp"
#include "core/json/reader.hpp"
#include "invariant.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace kavro;
using namespace kavro::ai;

constexpr std::array<std::string_view, 3> kNativeProtocols = {"ark", "gemini", "gemini-image"};

void check_mapped(std::string_view input) {
  const std::size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos)
    return;
  ImageMapping mapping{.endpoint = "images",
                       .auth = "bearer",
                       .prompt_field = "prompt",
                       .model_field = "model",
                       .width_field = "width",
                       .height_field = "height",
                       .response_type = "base64",
                       .result_pointer = std::string(input.substr(0, line_end))};
  if (!validate_image_mapping(mapping))
    return;
  auto found = mapped_image_result(mapping, input.substr(line_end + 1));
  if (found)
    (void)decode_image_base64(*found);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const unsigned reader = data[0] % 6;
  if (reader == 5) {
    check_mapped(body);
    return 0;
  }
  auto reply = json::parse(body);
  if (!reply)
    return 0;
  if (reader < kNativeProtocols.size()) {
    auto picture = extract_image_data(kNativeProtocols[reader], *reply);
    if (picture)
      KAVRO_FUZZ_CHECK(!picture->empty() && picture->size() <= kMaxImageBytes);
  } else if (reader == 3) {
    (void)read_openai_image_reply(*reply);
  } else {
    auto picture = read_cloudflare_image_reply(*reply);
    if (picture)
      KAVRO_FUZZ_CHECK(!picture->empty() && picture->size() <= kMaxImageBytes);
  }
  return 0;
}
