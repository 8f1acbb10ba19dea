// The host signaling service as a process of its own (host_signaling_run) with an encoder
// experiment requested in its endpoint folder: against the real adb server, two simulated phones
// and the fake cloud, whose "control" messages stand for a viewer tapping both phones.
#include "adb/packaged_endpoint.hpp"
#include "tests/mirror/simulator/mirror_fixture.hpp"
#include "tests/peers/cloud/fake_cloud.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/private_adb_phones.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kavro::host {
namespace {

using async::testing::eventually;
using kavro::testing::binary_dir;

struct HostEvent {
  std::string name;
  nlohmann::json details;
};

// The events of the host log whose name starts with `prefix` and that name `serial`.
std::vector<HostEvent> host_events(const std::filesystem::path& log, std::string_view prefix,
                                   std::string_view serial) {
  std::vector<HostEvent> events;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto open = line.find(" [");
    const auto close = line.find("] ", open);
    if (open == std::string::npos || close == std::string::npos)
      continue;
    HostEvent event{line.substr(open + 2, close - open - 2),
                    nlohmann::json::parse(line.substr(close + 2), nullptr, false)};
    if (!event.name.starts_with(prefix) || !event.details.is_object())
      continue;
    const auto named = event.details.value("serial", event.details.value("adbSerial", ""));
    if (named == serial)
      events.push_back(std::move(event));
  }
  return events;
}

std::vector<std::string> names_of(const std::vector<HostEvent>& events) {
  std::vector<std::string> names;
  for (const auto& event : events)
    names.push_back(event.name);
  return names;
}

// A simulated phone with its scrcpy server.
struct Phone {
  phonesim::Device& device;
  phonesim::scrcpy::ScrcpyServer& server;
  std::string serial;
  std::int64_t sequence = 0;

  // Control events that ran on the phone: through the control socket or adb's input command.
  std::size_t executed() const {
    return server.record().controls.size() + device.record().inputs.size();
  }
};

class HostSignalingExperiment : public mirror::testing::MirrorSimulator {
protected:
  void TearDown() override {
    other_server_.reset();
    other_.reset();
    MirrorSimulator::TearDown();
  }

  // Live video on both phones, the experiment's with one H.264 encoder: three fixed cases and
  // one for the encoder.
  void start_phones() {
    const auto live = [](phonesim::scrcpy::ServerConfig& config) {
      config.live.enabled = true;
      config.live.fps = 30;
    };
    server->configure([&](phonesim::scrcpy::ServerConfig& config) {
      config.encoders.resize(1);
      live(config);
    });
    other_ = kavro::testing::start_listed_phone(adb::kPrivateServerPort);
    ASSERT_TRUE(other_);
    other_server_ = phonesim::scrcpy::ScrcpyServer::install(*other_);
    other_server_->configure(live);
  }

  // A tap from the viewer through the cloud, once the phone has run the one before.
  bool tap(peers::FakeCloud& cloud, Phone& phone) {
    const auto before = phone.executed();
    cloud.send_text(0, R"({"type":"control","adb_serial":")" + phone.serial + R"(","sequence":)" +
                           std::to_string(++phone.sequence) +
                           R"(,"event":{"type":"tap","payload":{"x":120,"y":340}}})");
    return eventually([&] { return phone.executed() > before; });
  }

  std::unique_ptr<phonesim::Device> other_;
  std::shared_ptr<phonesim::scrcpy::ScrcpyServer> other_server_;
};

TEST_F(HostSignalingExperiment, claims_the_request_reserves_the_phone_and_runs_each_case_in_order) {
  start_phones();
  ASSERT_FALSE(HasFatalFailure());
  kavro::testing::TempFolder temp;
  const auto root = temp / "root";
  const auto request = root / "adb/host/encoder-experiment.ini";
  std::filesystem::create_directories(request.parent_path());
  kavro::testing::write_file(request, "# asked by the operator\nEnabled = Yes\nSERIAL = " + serial +
                                          "\ncase_seconds=5\nactivity_window_ms=100\n");

  peers::FakeCloud cloud({.credential = "secret", .tls = std::nullopt});
  const auto tool = (binary_dir() / "tests/host/host_signaling_run").string();
  std::vector<std::string> command{tool,    "--root",    root.string(),  "--origin", cloud.url(),
                                   "--url", cloud.url(), "--credential", "secret"};
  // Each case measures for 300 ms in place of its ten seconds, with no pause after it.
  command.insert(command.end(),
                 {"--adb", adb_path().string(), "--scrcpy-server", server_file().string(),
                  "--experiment-case-ms", "300", "--experiment-pause-ms", "0"});
  command.insert(command.end(), {"--device", serial, "--device", other_->emulator_serial()});
  kavro::testing::PeerProcess host(command, 0, temp / "host_signaling_run.log");
  const std::string claimed = "; One-shot encoder experiment was claimed by the Host.\n"
                              "; Set enabled=true explicitly to run again.\n"
                              "enabled=false\n"
                              "serial=" +
                              serial +
                              "\n"
                              "case_seconds=10\n"
                              "activity_window_ms=500\n";
  ASSERT_TRUE(eventually([&] { return kavro::testing::read_file(request) == claimed; }));
  ASSERT_TRUE(eventually([&] { return cloud.connections() == 1; }));
  ASSERT_TRUE(eventually(
      [&] { return std::filesystem::exists(root / "adb/host/logs/signaling-connected.json"); }));

  // The viewer taps both phones, the experiment's first, until the experiment has ended and the
  // other phone's adaptation has observed two windows of taps (each 2 s or more). Had the
  // experiment's phone not been reserved, its adaptation would have observed a window of the
  // same taps before the other phone's second one.
  const auto log = root / "adb/host/logs/shared-host-diagnostics.log";
  Phone measured{*phone, *server, serial};
  Phone other{*other_, *other_server_, other_->emulator_serial()};
  const auto done = [&] {
    return !host_events(log, "ENCODER_EXPERIMENT_COMPLETE", serial).empty() &&
           host_events(log, "ENCODER_ADAPT_OBSERVE", other.serial).size() >= 2;
  };
  const auto give_up = std::chrono::steady_clock::now() + kavro::testing::kHang;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the experiment did not end";
    ASSERT_TRUE(tap(cloud, measured));
    ASSERT_TRUE(tap(cloud, other));
  }
  EXPECT_EQ(names_of(host_events(log, "ENCODER_ADAPT_", serial)), std::vector<std::string>{});

  const auto events = host_events(log, "ENCODER_EXPERIMENT_", serial);
  EXPECT_EQ(
      names_of(events),
      (std::vector<std::string>{"ENCODER_EXPERIMENT_CAPABILITIES", "ENCODER_EXPERIMENT_CASE_START",
                                "ENCODER_EXPERIMENT_CASE_RESULT", "ENCODER_EXPERIMENT_CASE_START",
                                "ENCODER_EXPERIMENT_CASE_RESULT", "ENCODER_EXPERIMENT_CASE_START",
                                "ENCODER_EXPERIMENT_CASE_RESULT", "ENCODER_EXPERIMENT_CASE_START",
                                "ENCODER_EXPERIMENT_CASE_RESULT", "ENCODER_EXPERIMENT_COMPLETE"}));
  const std::vector<std::string> cases{"A_PRODUCTION", "B_NO_PROFILE_LEVEL", "C_NO_MAX_FPS",
                                       "ENCODER_c2.qti.avc.encoder"};
  std::vector<std::string> started;
  for (const auto& event : events) {
    if (event.name == "ENCODER_EXPERIMENT_CASE_START")
      started.push_back(event.details.value("case", ""));
  }
  EXPECT_EQ(started, cases);
  ASSERT_FALSE(events.empty());
  const auto& complete = events.back().details;
  EXPECT_EQ(complete["status"], "COMPLETE");
  ASSERT_EQ(complete["results"].size(), cases.size()) << complete;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(complete["results"][i]["case"], cases[i]);
    EXPECT_EQ(complete["results"][i]["status"], "PASS") << complete["results"][i];
  }

  // One server of the experiment's options per case, on its phone only, in the cases' order.
  const auto case_launches = [](const phonesim::scrcpy::ScrcpyServer& on) {
    std::vector<std::map<std::string, std::string>> launches;
    for (const auto& launch : on.record().launches) {
      if (launch.options.contains("max_size") && launch.options.at("max_size") == "720")
        launches.push_back(launch.options);
    }
    return launches;
  };
  const auto launches = case_launches(*server);
  ASSERT_EQ(launches.size(), cases.size());
  EXPECT_EQ(launches[0].at("video_codec_options"), "i-frame-interval=1,profile=1,level=2048");
  EXPECT_EQ(launches[1].at("video_codec_options"), "i-frame-interval=1");
  EXPECT_FALSE(launches[2].contains("max_fps"));
  EXPECT_EQ(launches[3].at("video_encoder"), "c2.qti.avc.encoder");
  EXPECT_TRUE(case_launches(*other_server_).empty());

  EXPECT_EQ(host.terminate(), 0);
}

} // namespace
} // namespace kavro::host
