#pragma once

// Whether this process sits in a network namespace with nothing but loopback, where tests and
// benchmarks may bind fixed ports (adb's 5037 and 5038) without disturbing anything else.

#include <net/if.h>
#include <string_view>

namespace kavro::testing {

inline bool only_loopback_network() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr)
    return false;
  bool only_loopback = true;
  for (auto* name = names; name->if_index != 0; ++name) {
    only_loopback = only_loopback && std::string_view(name->if_name) == "lo";
  }
  ::if_freenameindex(names);
  return only_loopback;
}

} // namespace kavro::testing
