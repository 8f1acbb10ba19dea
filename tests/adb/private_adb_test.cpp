// The parts of one private ADB server are its own: a second one's endpoint, registry, broker,
// lock and notice are apart from the first's.
#include "adb/private_adb.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/temp_folder.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::adb {
namespace {

UncheckedOwnershipNotice::Write recorder(std::vector<std::string>& lines) {
  return [&lines](std::string_view line) -> Status {
    lines.emplace_back(line);
    return {};
  };
}

TEST(PrivateAdb, two_servers_share_no_part) {
  std::vector<std::string> first_lines;
  std::vector<std::string> second_lines;
  PrivateAdb first(8, recorder(first_lines));
  PrivateAdb second(16, recorder(second_lines));

  EXPECT_EQ(first.broker().max_commands(), 8U);
  EXPECT_EQ(second.broker().max_commands(), 16U);

  ASSERT_TRUE(first.transports().register_device_transport("S1", kSystemServerPort));
  EXPECT_EQ(first.transports().transport_port_for_serial("S1"), kSystemServerPort);
  EXPECT_EQ(second.transports().transport_port_for_serial("S1").error().message,
            kNoDiscoveredTransport);

  kavro::testing::TempFolder temp;
  const auto adb = temp / "adb";
  std::ofstream(adb) << "adb";
  ASSERT_TRUE(initialize_packaged_adb_endpoint(temp / "root", adb, first.endpoint()));
  EXPECT_NE(first.endpoint().get(), nullptr);
  EXPECT_EQ(second.endpoint().get(), nullptr);

  {
    auto held = async::testing::block_on(async::default_runtime(), first.lock().lock());
    // The second server's lock is free while the first's is held.
    auto other = async::testing::block_on(async::default_runtime(), second.lock().lock());
    EXPECT_FALSE(other->server);
  }

  first.ownership_notice().tables_unreadable(5037);
  first.ownership_notice().tables_unreadable(5038);
  EXPECT_EQ(first_lines, std::vector<std::string>{std::string(kUncheckedOwnershipLine) + "5037"});
  EXPECT_TRUE(second_lines.empty());
}

} // namespace
} // namespace kavro::adb
