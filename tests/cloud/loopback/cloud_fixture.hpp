#pragma once

// The fake cloud over TLS on loopback with its REST routes, and a client that trusts its CA.

#include "cloud/cloud_client.hpp"
#include "core/async/runtime.hpp"
#include "tests/peers/cloud/cloud_routes.hpp"
#include "tests/peers/cloud/fake_cloud.hpp"
#include "tests/peers/cloud/test_ca.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace kavro::cloud::testing {

inline constexpr std::string_view kOperatorToken = "operator-access-token";

class CloudFixture : public ::testing::Test {
protected:
  CloudFixture()
      : ca_(peers::make_test_ca(temp_.path())),
        routes_(std::make_shared<peers::CloudRoutes>(std::string(kOperatorToken))),
        cloud_({"unused", peers::CloudTls{ca_.server_certificate, ca_.server_key}}, routes_) {}

  // The fake cloud's origin, standing in for the profile's own server.
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(cloud_.port()); }
  CloudClientSettings
  client_settings(std::chrono::milliseconds limit = kavro::testing::kGenerousLimit) const {
    CloudClientSettings settings;
    settings.total_timeout = limit;
    settings.environment_proxy = false;
    settings.ca_file = ca_.ca_certificate;
    return settings;
  }

  kavro::testing::TempFolder temp_;
  peers::TestCa ca_;
  std::shared_ptr<peers::CloudRoutes> routes_;
  peers::FakeCloud cloud_;
  async::Runtime runtime_;
};

} // namespace kavro::cloud::testing
