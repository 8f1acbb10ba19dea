// Whether the host registered on this PC belongs to a server address.
#include "cloud/cloud_commands.hpp"
#include "cloud/host_config.hpp"
#include "cloud/host_service.hpp"
#include "shell/runtime_root.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace kavro::cloud {
namespace {

// Each case runs in a process of its own: the root is set once.
class ServerMatchesTest : public ::testing::Test {
protected:
  // The temp folder itself is the root, so the configuration is looked for in its config folder,
  // where store() and the cases below write it.
  void SetUp() override { ASSERT_TRUE(shell::runtime_root_slot().set(temp_.path())); }
  // Saving creates the config folder when needed; the cases that write raw text create it
  // themselves. A failed ASSERT in here leaves only this helper, so the calling case would run on.
  void store(std::string server_ws) {
    ASSERT_TRUE(
        save_host_config({std::move(server_ws), "h", "QUJD"}, temp_ / "config/host-config.json"));
  }
  kavro::testing::TempFolder temp_;
};

TEST_F(ServerMatchesTest, without_a_configuration_the_address_is_not_looked_at) {
  // The configuration is read first, and with none the answer is false at once. Even an empty or
  // malformed address therefore gives no error here.
  for (const char* address : {"", "not a url", "https://elsewhere.invalid"}) {
    auto matches = local_host_server_matches(address);
    ASSERT_TRUE(matches) << address;
    EXPECT_FALSE(*matches) << address;
  }
}

TEST_F(ServerMatchesTest, compares_the_stored_address_with_the_derived_one) {
  const std::pair<std::string, bool> cases[] = {
      {"wss://cloud.kavro.invalid/api/v1/ws/host", true},
      {"wss://cloud.kavro.invalid/api/v1/ws/host//", true},
      {"wss://CLOUD.kavro.invalid/api/v1/ws/host", false},
      {"ws://cloud.kavro.invalid/api/v1/ws/host", false},
  };
  for (const auto& [stored, expected] : cases) {
    store(stored);
    auto matches = local_host_server_matches("https://cloud.kavro.invalid/console?x=1");
    ASSERT_TRUE(matches) << stored;
    EXPECT_EQ(*matches, expected) << stored;
  }
  // Once a configuration exists the address is checked, and a refused one is an error rather than
  // a plain mismatch.
  auto refused = local_host_server_matches("http://cloud.kavro.invalid");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Kavro 只允许使用自己的业务服务器");
}

TEST_F(ServerMatchesTest, a_corrupt_configuration_is_an_error_not_false) {
  std::filesystem::create_directories(temp_ / "config");
  // A file cut off after its first brace: answering false would pass the damage off as a host
  // registered elsewhere.
  kavro::testing::write_file(temp_ / "config/host-config.json", "{");
  auto matches = local_host_server_matches("https://cloud.kavro.invalid");
  ASSERT_FALSE(matches);
  EXPECT_TRUE(matches.error().message.starts_with(kHostConfigInvalidPrefix));
}

TEST_F(ServerMatchesTest, start_up_reports_a_malformed_configuration_and_skips_a_missing_one) {
  const auto start_up = [] {
    return async::testing::block_on(
        async::default_runtime(),
        start_configured_host_service(host::testing::shared_test_host_context(),
                                      async::default_runtime()));
  };
  // With no file there is nothing to start, and that counts as success.
  EXPECT_TRUE(start_up());
  std::filesystem::create_directories(temp_ / "config");
  kavro::testing::write_file(temp_ / "config/host-config.json", R"({"server_ws":"x"})");
  auto started = start_up();
  ASSERT_FALSE(started);
  // Two fields are missing and the first in order is named. Column 17 is the closing brace: one
  // opening brace, eleven characters of key, a colon and three of value come before it.
  EXPECT_EQ(started.error().message,
            std::string(kHostConfigInvalidPrefix) + "missing field `host_id` at line 1 column 17");
}

} // namespace
} // namespace kavro::cloud
