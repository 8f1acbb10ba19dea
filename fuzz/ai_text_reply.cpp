// A text provider's reply body as ai_chat and copy_check_ai read it: whole, through the JSON body
// reader and the protocol's text pointer, and as an event stream cut into chunks, through the
// streamed call's assembler. The first byte picks the protocol, the second where the stream is
// cut; the rest is the body.

#include "ai/transport/detail/errors.hpp"
#include "ai/transport/detail/sse.hpp"
#include "ai/transport/detail/text_protocol.hpp"
#include "core/text/utf8.hpp"
#include "invariant.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace kavro;
using namespace kavro::ai;

constexpr std::array<std::string_view, 13> kProtocols = {
    "OPENAI_CHAT_COMPLETIONS",
    "GENERIC_OPENAI_COMPATIBLE",
    "openai-compatible",
    "ark",
    "OPENAI_RESPONSES",
    "ANTHROPIC_MESSAGES",
    "GENERIC_ANTHROPIC_COMPATIBLE",
    "anthropic",
    "GEMINI_GENERATE_CONTENT",
    "GENERIC_GEMINI_COMPATIBLE",
    "gemini",
    "OLLAMA_NATIVE",
    "DASHSCOPE_NATIVE",
};

void check_whole_reply(std::string_view protocol, std::string_view body) {
  auto reply = parse_ai_json_body("application/json", body);
  if (!reply)
    return;
  auto text = extract_reply_text(protocol, *reply);
  if (text) {
    KAVRO_FUZZ_CHECK(!text::is_blank(*text));
    KAVRO_FUZZ_CHECK(text::is_valid_utf8(*text));
  } else {
    KAVRO_FUZZ_CHECK(text.error().message == kNoReadableText.text());
  }
}

Result<std::string> streamed(std::string_view protocol, std::string_view body, std::size_t cut) {
  StreamedText answer{std::string(protocol)};
  for (std::size_t at = 0; at < body.size(); at += cut) {
    if (auto fed = answer.feed(body.substr(at, cut)); !fed)
      return std::unexpected(std::move(fed.error()));
  }
  return answer.finish();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const std::string_view protocol = kProtocols[data[0] % kProtocols.size()];
  const std::size_t cut = std::max<std::size_t>(1, data[1]);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  check_whole_reply(protocol, body);

  // Where the body is cut changes nothing, but for the count of events one chunk may complete.
  const auto whole = streamed(protocol, body, std::max<std::size_t>(1, body.size()));
  const auto chunked = streamed(protocol, body, cut);
  if (whole) {
    KAVRO_FUZZ_CHECK(chunked && *chunked == *whole);
    KAVRO_FUZZ_CHECK(!text::is_blank(*whole));
  } else if (chunked) {
    KAVRO_FUZZ_CHECK(whole.error().message == kSseTooManyEvents);
  }
  return 0;
}
