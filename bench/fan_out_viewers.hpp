#pragma once

// What the benchmarks of the video fan-out set up alike: the private server with a stand-in
// server file and the phones' fixture, viewer programs answered by shard peers of this process,
// the captures' runtime with quiet events, and the ends of those viewers and of tasks.

#include "core/async/task.hpp"
#include "host/capture/capture_registry.hpp"
#include "host/capture/encoder_adaptation.hpp"
#include "host_phone_programs.hpp"
#include "private_server_phone.hpp"
#include "run_to_end.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/host/capture/simulator/capture_programs.hpp"
#include "tests/peers/viewer/viewer_peer.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/shard_peer.hpp"
#include "webrtc_departures.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kavro::bench {

// Takes an access unit delimiter off the front of an Annex B unit, up to the next start code.
inline void drop_leading_delimiter(std::vector<std::uint8_t>& unit) {
  const auto code =
      unit.size() >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1
          ? 4
          : (unit.size() >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1 ? 3 : 0);
  if (code == 0 || unit.size() <= static_cast<std::size_t>(code) || (unit[code] & 0x1F) != 9)
    return;
  for (std::size_t at = code + 1; at + 3 <= unit.size(); ++at) {
    if (unit[at] == 0 && unit[at + 1] == 0 && unit[at + 2] == 1) {
      const std::size_t next = at > 0 && unit[at - 1] == 0 ? at - 1 : at;
      unit.erase(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(next));
      return;
    }
  }
}

// The private server, the stand-in server file and the fixture, made once.
struct FanOutSetup {
  std::filesystem::path folder;
  std::filesystem::path adb;
  std::filesystem::path server_file;
  std::filesystem::path fixture;
  std::vector<webrtc::SampleBytes> units; // the fixture's, for a feed from memory
  std::string error;

  FanOutSetup() {
    error = start_mirroring_server(folder, adb, server_file);
    if (!error.empty())
      return;
    // The viewer peer decodes these (not yet the packaged FFmpeg's 404x900 fixture, which it
    // receives but never decodes through its webrtcbin); the phones loop them from a file with a
    // delimiter before each unit, as the simulator program reads it.
    fixture = folder / "live.h264";
    std::ofstream out(fixture, std::ios::binary);
    for (auto& unit : peers::make_h264_access_units(100)) {
      out << std::string("\0\0\0\1\x09\xF0", 6);
      out.write(reinterpret_cast<const char*>(unit.data()),
                static_cast<std::streamsize>(unit.size()));
      // A feed from memory sends what the phones send: the simulator leaves every delimiter
      // out, the encoder's own too, and each would be an RTP packet of its own.
      drop_leading_delimiter(unit);
      units.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(unit)));
    }
    if (units.empty())
      error = "the fixture holds no unit";
  }
};

inline FanOutSetup& fan_out_setup() {
  static FanOutSetup* const instance = new FanOutSetup();
  return *instance;
}

// A viewer program with `arguments` offering a video section a phone, answered by a shard peer
// of this process and connected; its departures watched. The error text, empty on success.
inline std::string connect_viewer(const std::vector<std::string>& devices, Departures& departures,
                                  Viewer& viewer, std::vector<std::string> arguments) {
  std::string offer;
  if (auto failed = start_viewer_program(std::move(arguments), viewer, offer); !failed.empty())
    return failed;
  auto accepted = run_to_end(webrtc::accept_shard_offer(offer, devices, {}));
  if (!accepted)
    return accepted.error().display();
  viewer.shard = accepted->peer;
  if (!kavro::testing::write_input_line(viewer.in, accepted->answer_sdp) ||
      !run_to_end(webrtc::wait_for_shard_connected(*viewer.shard, kSetupLimit))) {
    return "the viewer did not connect";
  }
  watch_shard_departures(*viewer.shard, departures);
  return {};
}

// Closes each viewer's shard peer, then ends its program.
inline void end_viewers(std::vector<Viewer>& viewers) {
  for (auto& viewer : viewers) {
    if (viewer.shard)
      (void)run_to_end(webrtc::close_shard_peer(*viewer.shard));
    end_viewer(viewer);
  }
}

// The captures of the setup's phones, their events going to `events`.
inline host::HostRuntime fan_out_runtime(const FanOutSetup& s,
                                         host::EncoderAdaptationCache& adaptation,
                                         host::CaptureSettings settings = {},
                                         shell::HostEventLog events = quiet_events) {
  return host::make_host_runtime(
      host::testing::test_host_context(
          {.events = std::move(events),
           .make_adaptation = host::testing::borrowed_adaptation(adaptation)}),
      s.adb, s.server_file, std::move(settings));
}

// Departures are kept for the process's life: the probes of a closed pipeline may still run.
inline Departures& new_departures() {
  auto* departures = new Departures();
  departures->stop_recording();
  return *departures;
}

template <class T> void end_tasks(std::vector<async::AbortOnDrop<T>>& tasks) {
  for (auto& task : tasks) {
    task.abort();
    (void)run_to_end(task.join());
  }
  tasks.clear();
}

} // namespace kavro::bench
