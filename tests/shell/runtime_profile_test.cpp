/*
 * Pins the built-in profile to the expected identity, and its text to one line of JSON with the
 * server address from the build settings.
 */
#include "shell/build_settings.hpp"
#include "shell/runtime_profile.hpp"

#include <gtest/gtest.h>

namespace kavro::shell {
namespace {

TEST(BuiltInRuntimeProfile, is_the_expected_identity_as_one_line_of_json_in_table_order) {
  EXPECT_EQ(built_in_runtime_profile(), expected_runtime_identity());
  EXPECT_EQ(built_in_runtime_profile_text(),
            std::string(R"({"serverUrl":")") + build_settings::server_url +
                R"(","organization":"kavrook","identifier":"com.kavro.desktop",)"
                R"("instanceAddress":"127.0.0.1:45841"})");
  // Comparing addresses shows one shared object, not equal copies.
  EXPECT_EQ(&built_in_runtime_profile(), &built_in_runtime_profile());
}

} // namespace
} // namespace kavro::shell
