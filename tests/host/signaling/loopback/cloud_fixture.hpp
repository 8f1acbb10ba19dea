/*
 * Runs the real signaling connection inside a test, with the viewer sessions and the phone check
 * replaced. A test makes its own fake cloud first, because both the inputs and the options take
 * its URL. It may change either before handing them to start, which spawns the connection on the
 * fixture's runtime. end_of then blocks until that task is over and gives the text it ended with.
 */
#pragma once

// A signaling connection to the fake cloud on loopback, with stand-in viewer sessions behind the
// real dispatcher and an endpoint folder of the test's own.

#include "core/async/task.hpp"
#include "host/signaling/detail/signal_dispatch.hpp"
#include "host/signaling/signaling_connection.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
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
    // Drops the host's events, which these tests do not look at.
    const auto quiet = [](std::string_view, const json::Value&) {};
    // Both paths are only names in the test's folder; nothing here creates the files. The inputs
    // and the runtime get the same two.
    const auto adb_path = folder_ / "adb";
    const auto scrcpy_server_path = folder_ / "scrcpy-server";
    return SignalingInputs{
        .adb_path = adb_path,
        .scrcpy_server_path = scrcpy_server_path,
        .runtime = make_host_runtime(
            testing::test_host_context(
                {.events = quiet, .endpoint_root = testing::endpoint_at(folder_.path())}),
            adb_path, scrcpy_server_path),
        .relays = {},
        .url = cloud.url(),
        .credential = std::move(credential)};
  }
  SignalingConnectionOptions stand_in_options(const peers::FakeCloud& cloud) {
    SignalingConnectionOptions opts;
    opts.origin = cloud.url();
    opts.open_limit = kavro::testing::kGenerousLimit;
    DispatchOptions dispatch;
    dispatch.runners = sessions_->runners();
    // The answers below are fixed so that no offer is held up by the endpoint or by a phone: the
    // endpoint is ready, each phone is accepted and the relay list is empty.
    dispatch.endpoint_ready = [] { return true; };
    dispatch.check_phone = [](std::optional<std::string_view>) -> Status { return {}; };
    dispatch.merge_relays = [](std::vector<webrtc::IceServer>) {
      return Result<std::vector<webrtc::IceServer>>(std::vector<webrtc::IceServer>{});
    };
    opts.handle_signal = signal_dispatcher(std::move(dispatch));
    return opts;
  }
  async::Task<std::string> start(SignalingInputs in, SignalingConnectionOptions opts) {
    return async::spawn(runtime_, run_signaling_connection(std::move(in), std::move(opts)));
  }
  std::string end_of(async::Task<std::string>& task) {
    // Blocks until the connection ends, so the test must first do what ends it. A failed join
    // fails the test and gives an empty string.
    auto ended = async::testing::block_on(runtime_, task.join());
    EXPECT_TRUE(ended) << ended.error().message;
    return ended ? *ended : std::string();
  }

  kavro::testing::TempFolder folder_;
  std::shared_ptr<StandInSessions> sessions_ = make_stand_in_sessions();
  // Declared last and so destroyed first, while the folder and the sessions that its tasks may use
  // still exist.
  async::Runtime runtime_;
};

} // namespace kavro::host::stand_in
