#pragma once

// HTTP header fields as the program sends and reads them, and the checks that keep a header
// from splitting a request: libcurl writes header bytes as they are given.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::http {

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

using Headers = std::vector<Header>;

// An RFC 9110 token: one or more of the letters, digits and !#$%&'*+-.^_`|~.
bool is_header_name(std::string_view name);
// No CR, LF, NUL, other C0 controls but tab, or DEL.
bool is_safe_header_value(std::string_view value);
// Every byte a tab or in 0x20 to 0x7E.
bool is_printable_header_value(std::string_view value);

// The first field of that name, compared without ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
// The value of the field when it is printable, else the empty text (also when absent).
std::string printable_header(const Headers& headers, std::string_view name);

} // namespace kavro::http
