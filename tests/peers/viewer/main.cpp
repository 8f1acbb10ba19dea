// The viewer as a program of its own, so that viewers of a benchmark run outside the host's
// process: writes its offer as one JSON line on standard output, reads the host's answer as one
// line from standard input, waits for the connection and then until each video section decoded
// --frames frames (or --record-ms passed), and writes what it received as one JSON line at the
// end. With --hold it then stays connected, still receiving, until its standard input ends.

#include "core/async/runtime_stop.hpp"
#include "peers/die_with_parent.hpp"
#include "peers/viewer/viewer_peer.hpp"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: viewer [--video-sections N] [--audio] [--channel LABEL]... [--no-decode]\n"
    "              [--frames N] [--record-ms MS] [--connect-ms MS] [--hold]\n";

struct Options {
  kavro::peers::ViewerOptions viewer;
  std::size_t frames = 0;
  std::chrono::milliseconds record{10s};
  std::chrono::milliseconds connect{10s};
  bool hold = false;
};

bool parse_number(std::string_view text, std::size_t& number) {
  const auto* end = text.data() + text.size();
  return !text.empty() && std::from_chars(text.data(), end, number).ptr == end;
}

// Reads the options; false on anything it does not understand.
bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--audio") {
      options.viewer.audio_section = true;
      continue;
    }
    if (name == "--no-decode") {
      options.viewer.decode = false;
      continue;
    }
    if (name == "--hold") {
      options.hold = true;
      continue;
    }
    if (i + 1 >= argc)
      return false;
    const std::string_view value = argv[++i];
    std::size_t number = 0;
    if (name == "--channel") {
      options.viewer.channels.emplace_back(value);
    } else if (name == "--video-sections" && parse_number(value, number)) {
      options.viewer.video_sections = number;
    } else if (name == "--frames" && parse_number(value, number)) {
      options.frames = number;
    } else if (name == "--record-ms" && parse_number(value, number)) {
      options.record = std::chrono::milliseconds(number);
    } else if (name == "--connect-ms" && parse_number(value, number)) {
      options.connect = std::chrono::milliseconds(number);
    } else {
      return false;
    }
  }
  return true;
}

nlohmann::json record_of(const kavro::peers::ViewerPeer& viewer, bool connected,
                         std::string error) {
  nlohmann::json tracks = nlohmann::json::array();
  for (const auto& track : viewer.tracks()) {
    tracks.push_back({{"mline", track.mline},
                      {"mid", track.mid},
                      {"msid", track.msid},
                      {"kind", track.kind},
                      {"packets", track.packets},
                      {"packetsWithTwcc", track.packets_with_twcc},
                      {"framesDecoded", track.frames_decoded},
                      {"frameTimestamps", track.frame_timestamps}});
  }
  return {{"connected", connected}, {"error", std::move(error)}, {"tracks", std::move(tracks)}};
}

} // namespace

int main(int argc, char** argv) {
  kavro::peers::die_with_parent();
  const kavro::async::DefaultRuntimeStop stop_runtime;
  Options options;
  if (!parse(argc, argv, options)) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  kavro::peers::ViewerPeer viewer(options.viewer);
  const auto offer = viewer.make_offer();
  if (offer.empty()) {
    std::cout << record_of(viewer, false, "no offer").dump() << std::endl;
    return 1;
  }
  std::cout << nlohmann::json::parse(offer).dump() << std::endl;

  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::cout << record_of(viewer, false, "no answer").dump() << std::endl;
    return 1;
  }
  if (!viewer.apply_answer(answer)) {
    std::cout << record_of(viewer, false, viewer.error()).dump() << std::endl;
    return 1;
  }
  const bool connected = viewer.wait_connected(options.connect);
  if (connected) {
    // Without a frame count the recording lasts its whole time.
    const std::size_t frames =
        options.frames > 0 ? options.frames : std::numeric_limits<std::size_t>::max();
    (void)viewer.wait_frames(options.viewer.video_sections, frames, options.record);
  }
  std::cout << record_of(viewer, connected, connected ? "" : "not connected").dump() << std::endl;
  for (std::string ignored; options.hold && std::getline(std::cin, ignored);) {
  }
  return connected ? 0 : 1;
}
