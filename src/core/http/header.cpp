/*
 * Checks header names and values byte by byte and looks fields up in a list. printable_header
 * joins the two: it finds the field, then lets its value through only when each byte is printable.
 */
#include "core/http/header.hpp"

#include <algorithm>

namespace kavro::http {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Only A to Z change ('A', 65, becomes 97), whatever the locale.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

} // namespace

bool is_header_name(std::string_view name) {
  constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kTokenSymbols.find(c) != std::string_view::npos;
  });
}

bool is_safe_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a byte from 0x80 up would be negative and count as a control character
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

bool is_printable_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const Header& header : headers) {
    // The first match wins over later duplicates. The view points into `headers`, so it lasts only
    // while that list is unchanged.
    if (equal_ignoring_ascii_case(header.name, name))
      return header.value;
  }
  return std::nullopt;
}

std::string printable_header(const Headers& headers, std::string_view name) {
  const auto value = find_header(headers, name);
  return value && is_printable_header_value(*value) ? std::string(*value) : std::string();
}

} // namespace kavro::http
