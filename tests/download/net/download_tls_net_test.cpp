/*
 * Serves one clip from a TLS origin under three certificates in turn and runs a download job
 * against each, to check which handshakes the runner accepts. The fixture makes its own CA and
 * hands the CA certificate to the runner through the network settings. The test then judges the
 * job's state, its error text, the saved file and what the origin recorded.
 */
#include "tests/download/net/download_net_fixture.hpp"
#include "tests/peers/cloud/test_ca.hpp"

#include <gtest/gtest.h>

namespace kavro::download {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::read_file;
using testing::MediaOrigin;

// Downloads over TLS from the media origin, verified against the tests' own CA.
class DownloadTls : public testing::DownloadNetFixture {
protected:
  void SetUp() override {
    DownloadNetFixture::SetUp();
    if (IsSkipped())
      return;
    stdfs::create_directories(temp / "ca");
    ca = peers::make_test_ca(temp / "ca");
    leaf = peers::issue_test_leaf(ca, "media", {"DNS:media.test"});
    make_origin_clip();
    // The settings are replaced by an altered copy, which has to happen before a job runs with
    // them.
    auto changed = std::make_shared<RunnerSettings>(*settings);
    changed->network.ca_file = ca.ca_certificate;
    settings = changed;
  }

  peers::TestCa ca;
  peers::TestLeaf leaf;
};

TEST_F(DownloadTls, only_a_certificate_for_the_name_by_a_trusted_ca_is_accepted) {
  struct Case {
    std::string name;
    stdfs::path certificate;
    stdfs::path key;
    bool completes;
  };
  const Case cases[] = {
      {"the name's certificate", leaf.certificate, leaf.key, true},
      {"another name's certificate", ca.wrong_name_certificate, ca.wrong_name_key, false},
      {"an untrusted CA's certificate", ca.untrusted_certificate, ca.untrusted_key, false},
  };
  for (const Case& c : cases) {
    const MediaOrigin origin(temp.path(), root(), json::Value::array(),
                             std::pair(c.certificate, c.key));
    // Each case needs a file name of its own: the flag and the length of the case name give
    // tls-122.mp4, tls-026.mp4 and tls-029.mp4.
    const Job job =
        new_job(origin.base() + "/clip.mp4",
                "tls-" + std::to_string(c.completes) + std::to_string(c.name.size()) + ".mp4");
    const Job done = run(job, add_job(job));
    if (c.completes) {
      EXPECT_EQ(done.state, job_state::kCompleted) << c.name << ": " << done.error.value_or("");
      EXPECT_EQ(read_file(job.path), read_file(root() / "clip.mp4")) << c.name;
    } else {
      EXPECT_EQ(done.state, job_state::kFailed) << c.name;
      EXPECT_EQ(done.error, std::string(kConnectionFailed)) << c.name;
      EXPECT_EQ(origin.records().size(), 0u) << c.name << ": a request passed the handshake";
    }
  }
}

} // namespace
} // namespace kavro::download
