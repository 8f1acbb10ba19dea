#pragma once

// Device messages as the server writes them, for the tests of their decoder and their reader.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kavro::mirror::testing {

using WireBytes = std::string;

inline WireBytes bytes(std::initializer_list<int> values) {
  WireBytes out;
  for (const int value : values)
    out.push_back(static_cast<char>(value));
  return out;
}

inline WireBytes clipboard_message(std::string_view text) {
  WireBytes out = bytes({0});
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((text.size() >> shift) & 0xFF));
  }
  return out + std::string(text);
}

inline WireBytes ack_message(std::uint64_t sequence) {
  WireBytes out = bytes({1});
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((sequence >> shift) & 0xFF));
  }
  return out;
}

} // namespace kavro::mirror::testing
