#pragma once

// The standard reason phrases of HTTP status codes, for texts that name a reply's status.

#include <string>
#include <string_view>

namespace kavro::http {

inline constexpr std::string_view kUnknownStatusCode = "<unknown status code>";

// The phrase of the status code in the HTTP standard, or "<unknown status code>".
std::string_view reason_phrase(int status);

// The code, a blank and its phrase: "409 Conflict".
std::string status_text(int status);

} // namespace kavro::http
