#pragma once

// The built-in runtime profile: which cloud service this build talks to, whose program it is and
// where its single-instance listener lives. It is fixed by the build and read-only at run time.

#include "core/json/record.hpp"

#include <string>
#include <string_view>

namespace kavro::shell {

struct Profile {
  std::string server_url;
  std::string organization;
  std::string identifier;
  std::string instance_address;

  friend bool operator==(const Profile&, const Profile&) = default;

  static constexpr auto json_record =
      json::record("struct Profile", json::field("serverUrl", &Profile::server_url),
                   json::field("organization", &Profile::organization),
                   json::field("identifier", &Profile::identifier),
                   json::field("instanceAddress", &Profile::instance_address));
};

// The identity this build expects its profile to carry; start-up refuses to run with any other.
Profile expected_runtime_identity();

// The process-wide profile, created on first use from the build's settings.
const Profile& built_in_runtime_profile();

// The profile as its one-line JSON text: the four keys in the order above, no blanks. This is
// the exact content of `config/runtime-identity.json`.
const std::string& built_in_runtime_profile_text();

// The one-line JSON text of any profile, in the form described above.
std::string runtime_profile_text(const Profile& profile);

} // namespace kavro::shell
