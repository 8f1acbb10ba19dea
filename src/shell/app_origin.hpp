#pragma once

// The origin of the embedded front end's page: the only page that may call the commands and use
// what they open on the loopback interface.

#include <string_view>

namespace kavro::shell {

inline constexpr std::string_view kAppOrigin = "kavro-app://kavro";

} // namespace kavro::shell
