// The encoder experiment against the simulated phone: its cases, their launches and how each
// kind of failure ends a case or the whole experiment.
#include "adb/packaged_endpoint.hpp"
#include "host/capture/encoder_experiment_run.hpp"
#include "tests/host/capture/simulator/capture_fixture.hpp"
#include "tests/support/test_private_adb.hpp"
#include "tests/support/waiting.hpp"

#include <algorithm>
#include <fstream>
#include <functional>

namespace kavro::host::testing {
namespace {

using namespace std::chrono_literals;

// Compared as the log writes them: members in order of their names.
nlohmann::json by_name(const json::Value& value) {
  return nlohmann::json::parse(value.dump());
}

class encoder_experiment : public CaptureSimulator {
public:
  // Which waits get this phone's control event (an event of another phone comes first).
  enum class Activity { none, first_only, every_wait, only_stale };

  // Events go to the recorder, or with `to_host_log` where the program puts them.
  void experiment(Activity activity, std::chrono::nanoseconds case_length = 300ms,
                  bool to_host_log = false) {
    EncoderExperimentOptions options;
    // A wait for activity runs out only where the phone's activity never comes; where it comes,
    // it is sent as the wait starts, and a busy machine must not run the limit out before the
    // experiment reads it.
    constexpr auto kNoActivity = 250ms;
    options.waits = {
        .first_activity = activity == Activity::none ? kNoActivity : kavro::testing::kGenerousLimit,
        .case_activity =
            activity == Activity::only_stale ? kNoActivity : kavro::testing::kGenerousLimit,
        .pause_after_case = 0ms,
        // Long for a stream that starts on a busy machine; a server that exits at once is given
        // up as soon as its end shows.
        .stream_ready = kStreamReady,
        .case_length = case_length};
    auto record = events.sink();
    const ControlActivity broadcast;
    HostContextParts context = parts;
    context.control_activity = broadcast;
    context.events = [this, record, activity, broadcast](std::string_view name,
                                                         const json::Value& details) {
      record(name, details);
      // Sent before the case's stream exists: never that case's activity.
      if (activity == Activity::only_stale && name == "ENCODER_EXPERIMENT_CASE_START")
        broadcast.send(serial);
    };
    if (to_host_log)
      context.events = {};
    options.awaiting_activity = [this, activity, broadcast](const std::string& case_name) {
      broadcast.send("emulator-0000");
      const bool first = case_name.empty();
      if (activity == Activity::every_wait ||
          (first && (activity == Activity::first_only || activity == Activity::only_stale)))
        broadcast.send(serial);
    };
    // The activity window (ten minutes) outlasts every case, however late a busy machine ends it.
    run(run_encoder_experiment(test_host_context(std::move(context)), adb_path(), server_file(),
                               {serial, 10, kActivityWindowMs}, std::move(options)));
  }

  // The experiment's server launches on the phone, by their KEY=value options.
  std::vector<std::map<std::string, std::string>> case_launches() const {
    std::vector<std::map<std::string, std::string>> launches;
    for (const auto& launch : server->record().launches) {
      if (launch.options.contains("scid") && launch.options.contains("max_size"))
        launches.push_back(launch.options);
    }
    return launches;
  }

  json::Value complete() const { return events.last("ENCODER_EXPERIMENT_COMPLETE"); }

  static constexpr std::uint64_t kActivityWindowMs = 600'000;
  static constexpr auto kStreamReady = 30s;
};

TEST_F(encoder_experiment, measures_every_case_in_order_while_the_phone_is_controlled) {
  live_video(50, 10);
  server->configure(
      [](auto& config) { config.live.failing_encoders = {"OMX.google.h264.encoder"}; });
  experiment(Activity::every_wait);

  EXPECT_EQ(events.names(), (std::vector<std::string>{
                                "ENCODER_EXPERIMENT_CAPABILITIES", "ENCODER_EXPERIMENT_CASE_START",
                                "ENCODER_EXPERIMENT_CASE_RESULT", "ENCODER_EXPERIMENT_CASE_START",
                                "ENCODER_EXPERIMENT_CASE_RESULT", "ENCODER_EXPERIMENT_CASE_START",
                                "ENCODER_EXPERIMENT_CASE_RESULT", "ENCODER_EXPERIMENT_CASE_START",
                                "ENCODER_EXPERIMENT_CASE_RESULT", "ENCODER_EXPERIMENT_CASE_START",
                                "ENCODER_EXPERIMENT_CASE_FAILED", "ENCODER_EXPERIMENT_COMPLETE"}));
  EXPECT_EQ(by_name(events.last("ENCODER_EXPERIMENT_CAPABILITIES")), nlohmann::json::parse(
                                                                         R"({"h264Encoders": [
                {"capability": "hardware", "name": "c2.qti.avc.encoder"},
                {"capability": "software", "name": "OMX.google.h264.encoder"}],
              "scrcpyVersion": "3.3.4", "serial": ")" + serial + R"("})"));
  const auto all = events.all();
  EXPECT_EQ(by_name(all[1].second),
            nlohmann::json::parse(R"({"case": "A_PRODUCTION", "encoder": "auto",
      "iFrameInterval": 1, "maxFps": 20, "maxSize": 720, "profileLevelForced": true,
      "serial": ")" + serial + R"(", "videoBitRate": 2000000, "videoCodec": "h264"})"));
  EXPECT_EQ(all[5].second["maxFps"], nullptr);

  // A case measures from its activity event to its end; the window outlasts it.
  const auto& measured = all[2].second;
  EXPECT_EQ(measured["case"], "A_PRODUCTION");
  EXPECT_EQ(measured["activeChangeEvents"], 1);
  EXPECT_GE(measured["durationMs"].get<std::uint64_t>(), 300u);
  EXPECT_EQ(measured["activeChangeWindowMs"], measured["durationMs"]);
  EXPECT_GT(measured["accessUnits"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(measured["activeWindowAccessUnits"], measured["accessUnits"]);
  EXPECT_GT(measured["bytes"].get<std::uint64_t>(), 0u);

  const auto& failed = all[10].second;
  EXPECT_EQ(failed["case"], "ENCODER_OMX.google.h264.encoder");
  EXPECT_EQ(failed["reason"], "ENCODER_START_FAILED");
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("video stream did not become ready"))
      << failed;

  const auto done = complete();
  EXPECT_EQ(done["status"], "COMPLETE");
  ASSERT_EQ(done["results"].size(), 5u);
  EXPECT_EQ(done["results"][0]["status"], "PASS");
  EXPECT_EQ(done["results"][0]["fps"], measured["fps"]);
  EXPECT_EQ(done["results"][3]["case"], "ENCODER_c2.qti.avc.encoder");
  EXPECT_EQ(
      done["results"][4],
      json::Value::parse(
          R"({"case": "ENCODER_OMX.google.h264.encoder", "status": "ENCODER_START_FAILED"})"));

  // One server per case with the case's options, none left running.
  const auto launches = case_launches();
  ASSERT_EQ(launches.size(), 5u);
  EXPECT_EQ(launches[0].at("video_codec_options"), "i-frame-interval=1,profile=1,level=2048");
  EXPECT_EQ(launches[0].at("max_fps"), "20");
  EXPECT_EQ(launches[0].at("max_size"), "720");
  EXPECT_EQ(launches[0].at("video_bit_rate"), "2000000");
  EXPECT_FALSE(launches[0].contains("video_encoder"));
  EXPECT_EQ(launches[1].at("video_codec_options"), "i-frame-interval=1");
  EXPECT_FALSE(launches[2].contains("max_fps"));
  EXPECT_EQ(launches[3].at("video_encoder"), "c2.qti.avc.encoder");
  EXPECT_NE(launches[0].at("scid"), launches[1].at("scid"));
  EXPECT_EQ(server->record().running, 0);
  EXPECT_TRUE(forwards_become_empty());
}

TEST_F(encoder_experiment, each_failure_ends_the_case_or_the_experiment_as_it_should) {
  struct Case {
    const char* name;
    std::function<void(phonesim::scrcpy::ServerConfig&)> phone;
    Activity activity;
    std::vector<std::string> events;
    const char* status;
    std::string reason; // of the first case, when it failed
  };
  using Names = std::vector<std::string>;
  const std::vector<Case> cases{
      {"no control event",
       {},
       Activity::none,
       Names{"ENCODER_EXPERIMENT_COMPLETE"},
       "NO_ACTIVE_CHANGE_WINDOW",
       ""},
      {"listing fails",
       [](auto& config) {
         config.encoders.clear();
         config.listing_exit_code = 1;
       },
       Activity::first_only,
       Names{"ENCODER_EXPERIMENT_CAPABILITIES", "ENCODER_EXPERIMENT_COMPLETE"},
       "CAPABILITY_QUERY_FAILED", ""},
      {"first case cannot start", [](auto& config) { config.exit_at_once = true; },
       Activity::first_only,
       Names{"ENCODER_EXPERIMENT_CAPABILITIES", "ENCODER_EXPERIMENT_CASE_START",
             "ENCODER_EXPERIMENT_CASE_FAILED", "ENCODER_EXPERIMENT_COMPLETE"},
       "ENCODER_RESOURCE_BUSY", "ENCODER_RESOURCE_BUSY"},
      {"activity only before the streams",
       {},
       Activity::only_stale,
       {},
       "COMPLETE",
       "NO_ACTIVE_CHANGE_WINDOW"},
      {"stream ends before activity",
       [](auto& config) { config.live.end_after = 1; },
       Activity::first_only,
       {},
       "COMPLETE",
       "experiment stream ended before activity"},
      {"stream ends while measuring",
       [](auto& config) { config.live.end_after = 20; },
       Activity::every_wait,
       {},
       "COMPLETE",
       "experiment stream ended"},
  };
  for (const auto& c : cases) {
    events.clear();
    server->clear_record();
    server->configure([&](phonesim::scrcpy::ServerConfig& config) {
      config = {};
      config.encoders.resize(1); // three fixed cases and one for the encoder
      config.live.enabled = true;
      config.live.fps = 50;
      if (c.phone)
        c.phone(config);
    });
    // Each case ends by the phone's stream or by its wait for activity, never by its length.
    experiment(c.activity, kavro::testing::kGenerousLimit);
    if (!c.events.empty()) {
      EXPECT_EQ(events.names(), c.events) << c.name;
    }
    const auto done = complete();
    EXPECT_EQ(done["status"], c.status) << c.name;
    if (c.reason.empty()) {
      EXPECT_FALSE(done.contains("results")) << c.name;
      EXPECT_TRUE(case_launches().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(done.contains("results")) << c.name;
    const auto& first = done["results"][0];
    EXPECT_EQ(first.value("reason", first["status"].get<std::string>()), c.reason) << c.name;
    EXPECT_EQ(done["results"].size(), c.reason == "ENCODER_RESOURCE_BUSY" ? 1u : 4u) << c.name;
    EXPECT_EQ(server->record().running, 0) << c.name;
    EXPECT_TRUE(forwards_become_empty()) << c.name;
  }
  EXPECT_EQ(events.last("ENCODER_EXPERIMENT_CASE_FAILED")["reason"], "experiment stream ended");
}

// The lines of the process's host log that name `event`.
std::vector<std::string> host_log_lines(std::string_view event) {
  auto endpoint = adb::packaged_adb_endpoint(kavro::testing::test_private_adb());
  if (!endpoint)
    return {};
  std::ifstream in((*endpoint)->root / "host" / "logs" / "shared-host-diagnostics.log");
  std::vector<std::string> lines;
  const std::string tag = "[" + std::string(event) + "] ";
  for (std::string line; std::getline(in, line);) {
    if (line.find(tag) != std::string::npos)
      lines.push_back(line.substr(line.find(tag) + tag.size()));
  }
  return lines;
}

TEST_F(encoder_experiment, reports_to_the_host_log_file_with_members_in_name_order) {
  server->configure([](phonesim::scrcpy::ServerConfig& config) {
    config.encoders.resize(1);
    config.exit_at_once = true;
  });
  experiment(Activity::first_only, 300ms, true);
  EXPECT_TRUE(events.all().empty());
  // The writer appends on a schedule of its own; the experiment's last line ends the wait.
  ASSERT_TRUE(async::testing::eventually([&] {
    for (const auto& line : host_log_lines("ENCODER_EXPERIMENT_COMPLETE")) {
      if (line.find(serial) != std::string::npos)
        return true;
    }
    return false;
  }));
  const auto has = [&](std::string_view event, const std::string& details) {
    const auto lines = host_log_lines(event);
    return std::find(lines.begin(), lines.end(), details) != lines.end();
  };
  EXPECT_TRUE(has("ENCODER_EXPERIMENT_CAPABILITIES",
                  R"({"h264Encoders":[{"capability":"hardware","name":"c2.qti.avc.encoder"}],)"
                  R"("scrcpyVersion":"3.3.4","serial":")" +
                      serial + R"("})"));
  EXPECT_TRUE(has("ENCODER_EXPERIMENT_COMPLETE",
                  R"({"results":[{"case":"A_PRODUCTION","status":"ENCODER_RESOURCE_BUSY"}],)"
                  R"("serial":")" +
                      serial + R"(","status":"ENCODER_RESOURCE_BUSY"})"));
}

} // namespace
} // namespace kavro::host::testing
