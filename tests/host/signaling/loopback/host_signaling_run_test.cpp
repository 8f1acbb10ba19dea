// The signaling service as a process against the fake cloud as a process: the tool and the
// program that runs of the whole host build on.

#include "tests/core/async/support.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kavro::host {
namespace {

using kavro::testing::binary_dir;

// Reads one JSON value per line. A line that is not valid JSON throws and so fails the test.
std::vector<nlohmann::json> record_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(kavro::testing::read_file(file));
  for (std::string line; std::getline(in, line);)
    lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST(HostSignalingRun, connects_with_its_credential_and_both_programs_end_on_sigterm) {
  kavro::testing::TempFolder temp;
  const auto record = temp / "cloud-record.jsonl";
  // Port 0 lets the system pick a free port, which is read back for the URL below, so parallel
  // runs do not collide.
  kavro::testing::PeerProcess cloud({(binary_dir() / "tests/peers/fake_cloud").string(), "--port",
                                     "0", "--access-token", "token", "--credential", "secret",
                                     "--record", record.string()},
                                    1, temp / "fake_cloud.log");
  const std::string url = "ws://127.0.0.1:" + cloud.port() + "/api/v1/ws/host";
  const auto root = temp / "root";
  kavro::testing::PeerProcess host({(binary_dir() / "tests/host/host_signaling_run").string(),
                                    "--root", root.string(), "--origin", url, "--url", url,
                                    "--credential", "secret"},
                                   0, temp / "host_signaling_run.log");
  const auto connected = root / "adb/host/logs/signaling-connected.json";
  // Waits for the file that marks the connection as made. Ending the host sooner could stop it
  // before its upgrade reached the cloud, and the record would be empty.
  ASSERT_TRUE(async::testing::eventually([&] { return std::filesystem::exists(connected); }));

  // The host ends first, while its connection is still up, so it is the signal that ends it and
  // not a lost cloud. The cloud has to be gone before its record is read, so that nothing more is
  // written to it.
  EXPECT_EQ(host.terminate(), 0);
  EXPECT_EQ(cloud.terminate(), 0);
  // Exactly one line is expected: a second connection attempt would add another upgrade. The
  // credential reaches the cloud in the authorization value, after the word Host.
  const std::vector<nlohmann::json> expected = {
      {{"upgrade",
        {{"accepted", true}, {"authorization", "Host secret"}, {"target", "/api/v1/ws/host"}}}}};
  EXPECT_EQ(record_lines(record), expected);
}

} // namespace
} // namespace kavro::host
