#pragma once

// The protocol ids of AI connections with the capabilities each can serve, and the four
// capability names that stored records and replies use.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavro::ai {

// The capabilities of a protocol id (compared byte for byte), in their fixed order; empty for a
// text that is no protocol.
std::span<const std::string_view> protocol_capabilities(std::string_view protocol);
bool protocol_serves(std::string_view protocol, std::string_view capability);

// "text", "image", "video" or "tts" for the spellings model lists use; none for anything else.
std::optional<std::string> normalize_capability_name(std::string_view text);

} // namespace kavro::ai
