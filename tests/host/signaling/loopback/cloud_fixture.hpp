#pragma once

// A signaling connection to the fake cloud on loopback, with stand-in viewer sessions behind the
// real dispatcher and an endpoint folder of the test's own.

#include "core/async/task.hpp"
#include "host/signaling/detail/signal_dispatch.hpp"
#include "host/signaling/signaling_connection.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/signaling/stand_in_sessions.hpp"
#include "tests/peers/cloud/fake_cloud.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace kavro::host::stand_in {

class CloudSignalingTest : public ::testing::Test {
protected:
  SignalingInputs inputs(const peers::FakeCloud& cloud, std::string credential) {
    SignalingInputs in;
    in.adb_path = folder_ / "adb";
    in.scrcpy_server_path = folder_ / "scrcpy-server";
    in.runtime = make_host_runtime(in.adb_path, in.scrcpy_server_path);
    in.url = cloud.url();
    in.credential = std::move(credential);
    return in;
  }
  SignalingConnectionOptions stand_in_options(const peers::FakeCloud& cloud) {
    SignalingConnectionOptions opts;
    opts.origin = cloud.url();
    opts.open_limit = kavro::testing::kGenerousLimit;
    auto root = folder_.path();
    opts.endpoint_root = [root]() -> Result<std::filesystem::path> { return root; };
    DispatchOptions dispatch;
    dispatch.runners = sessions_->runners();
    dispatch.endpoint_ready = [] { return true; };
    dispatch.check_phone = [](std::optional<std::string_view>) -> Status { return {}; };
    dispatch.merge_relays = [](std::vector<webrtc::IceServer>) {
      return Result<std::vector<webrtc::IceServer>>(std::vector<webrtc::IceServer>{});
    };
    dispatch.log = [](std::string_view, const json::Value&) {};
    opts.handle_signal = signal_dispatcher(std::move(dispatch));
    return opts;
  }
  async::Task<std::string> start(SignalingInputs in, SignalingConnectionOptions opts) {
    return async::spawn(runtime_, run_signaling_connection(std::move(in), std::move(opts)));
  }
  std::string end_of(async::Task<std::string>& task) {
    auto ended = async::testing::block_on(runtime_, task.join());
    EXPECT_TRUE(ended) << ended.error().message;
    return ended ? *ended : std::string();
  }

  kavro::testing::TempFolder folder_;
  std::shared_ptr<StandInSessions> sessions_ = make_stand_in_sessions();
  async::Runtime runtime_;
};

} // namespace kavro::host::stand_in
