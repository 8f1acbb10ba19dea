// The viewer as a program of its own, so that viewers of a benchmark run outside the host's
// process: writes its offer as one JSON line on standard output, reads the host's answer as one
// line from standard input, waits for the connection and then until each video section decoded
// --frames frames (or --record-ms passed), and writes what it received as one JSON line at the
// end. With --hold it then stays connected, still receiving, until its standard input ends; a
// line "close" on it meanwhile closes its side of the transport, as a viewer leaving does (the
// host is told by DTLS), and it goes on holding.
// With --control-flood N it first sends N tap envelopes for --flood-device (sequences 1 to N,
// back to back) on its first channel, as a viewer flooding a shard's control channel, and
// writes {"flooded":COUNT} once the channel took them, in place of the recording. With
// --flood-window W it keeps at most W envelopes ahead of what the host has taken, which its
// standard input tells it as one count a line: as fast as the host reads, never so fast that
// the host closes the channel for it.

#include "core/async/runtime_stop.hpp"
#include "tests/peers/die_with_parent.hpp"
#include "tests/peers/viewer/viewer_peer.hpp"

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
    "              [--frames N] [--record-ms MS] [--connect-ms MS] [--hold]\n"
    "              [--control-flood N] [--flood-device ID] [--flood-window W]\n";

struct Options {
  kavro::peers::ViewerOptions viewer;
  std::size_t frames = 0;
  std::chrono::milliseconds record{10s};
  std::chrono::milliseconds connect{10s};
  bool hold = false;
  std::size_t flood = 0;
  std::string flood_device = "device-1";
  std::size_t flood_window = 0;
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
    } else if (name == "--control-flood" && parse_number(value, number)) {
      options.flood = number;
    } else if (name == "--flood-window" && parse_number(value, number)) {
      options.flood_window = number;
    } else if (name == "--flood-device") {
      options.flood_device = value;
    } else {
      return false;
    }
  }
  return true;
}

// Sends the flood on the first channel once it is open; the envelopes the channel took.
std::size_t send_flood(kavro::peers::ViewerPeer& viewer, const Options& options) {
  if (options.viewer.channels.empty())
    return 0;
  const std::string& label = options.viewer.channels.front();
  if (!viewer.wait_channel_open(label, options.connect))
    return 0;
  const std::string device = nlohmann::json(options.flood_device).dump();
  std::size_t sent = 0;
  std::size_t taken = 0;
  for (std::size_t sequence = 1; sequence <= options.flood; ++sequence) {
    for (std::string line; options.flood_window > 0 && sent >= taken + options.flood_window;) {
      if (!std::getline(std::cin, line) || !parse_number(line, taken))
        return sent;
    }
    const std::string text = R"({"device_id":)" + device + R"(,"sequence":)" +
                             std::to_string(sequence) +
                             R"(,"event":{"type":"tap","payload":{"x":540,"y":1200}}})";
    if (!viewer.send(label, {text.begin(), text.end()}, true))
      break;
    ++sent;
  }
  return sent;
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
  if (connected && options.flood > 0)
    std::cout << nlohmann::json{{"flooded", send_flood(viewer, options)}}.dump() << std::endl;
  if (connected && options.flood == 0) {
    // Without a frame count the recording lasts its whole time.
    const std::size_t frames =
        options.frames > 0 ? options.frames : std::numeric_limits<std::size_t>::max();
    (void)viewer.wait_frames(options.viewer.video_sections, frames, options.record);
  }
  std::cout << record_of(viewer, connected, connected ? "" : "not connected").dump() << std::endl;
  for (std::string line; options.hold && std::getline(std::cin, line);) {
    if (line == "close")
      viewer.close_transport();
  }
  return connected ? 0 : 1;
}
