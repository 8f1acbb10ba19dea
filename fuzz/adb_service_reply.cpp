// An ADB server's reply to a service request, fed to the decoder the way the socket loop feeds
// it: exactly as many bytes as it asks for, until it decides.

#include "adb/detail/service_reply.hpp"
#include "core/text/utf8.hpp"
#include "invariant.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

using namespace kavro::adb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t held = 0;
  while (true) {
    auto step = decode_service_reply(input.substr(0, held));
    if (const auto* needs = std::get_if<ServiceReplyNeedsBytes>(&step)) {
      KAVRO_FUZZ_CHECK(needs->total > held);
      if (needs->total > input.size()) {
        // The server stopped early; the whole input says no more than its first bytes.
        KAVRO_FUZZ_CHECK(decode_service_reply(input) == step);
        return 0;
      }
      held = needs->total;
      continue;
    }
    const auto& outcome = std::get<AdbResult<void>>(step);
    // Bytes after the reply are not looked at.
    KAVRO_FUZZ_CHECK(decode_service_reply(input) == step);
    KAVRO_FUZZ_CHECK(outcome.has_value() == input.starts_with("OKAY"));
    if (!outcome) {
      KAVRO_FUZZ_CHECK(outcome.error().kind == AdbErrorKind::Failed);
      KAVRO_FUZZ_CHECK(kavro::text::is_valid_utf8(outcome.error().detail));
      KAVRO_FUZZ_CHECK(kavro::text::trim(outcome.error().detail).size() ==
                       outcome.error().detail.size());
    }
    return 0;
  }
}
