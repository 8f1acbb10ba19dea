/*
 * Builds the expected identity and its JSON text together on first use and hands out references
 * that stay valid until the process ends.
 */
#include "shell/runtime_profile.hpp"

#include "shell/build_settings.hpp"
#include "shell/registries.hpp"

namespace kavro::shell {
namespace {

struct BuiltInProfile {
  Profile profile = expected_runtime_identity();
  // Must stay below `profile`: members initialise in declaration order, and the text is made from
  // the finished profile.
  std::string text = runtime_profile_text(profile);
};

const BuiltInProfile& built_in() {
  return process_wide<BuiltInProfile>();
}

} // namespace

Profile expected_runtime_identity() {
  return {.server_url = build_settings::server_url,
          .organization = "kavrook",
          .identifier = "com.kavro.desktop",
          .instance_address = "127.0.0.1:45841"};
}

const Profile& built_in_runtime_profile() {
  return built_in().profile;
}

const std::string& built_in_runtime_profile_text() {
  return built_in().text;
}

std::string runtime_profile_text(const Profile& profile) {
  return json::write_record(profile);
}

} // namespace kavro::shell
