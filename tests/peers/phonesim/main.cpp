// The phone simulator as a program: runs one or more phones (so that many phones for one adb
// server live outside the process under test), each listening on a port of its own and
// optionally registered with an adb server; prints each port, one a line, and serves until SIGINT
// or SIGTERM. With --live-fps each phone's scrcpy server streams live video; with
// --authorized-keys each phone comes online only for a server that signs with one of those keys.
// After tcpip a phone also answers on its Wi-Fi address (--wifi-address, off: --wifi-listen no).
// With --touch-hold-ms each touch of its `input` command (tap, swipe) holds the phone that long
// before the command ends, as a busy phone does.

#include "tests/peers/die_with_parent.hpp"
#include "tests/peers/phonesim/phonesim.hpp"
#include "tests/peers/phonesim/scrcpy_server.hpp"
#include "tests/peers/phonesim/video_units.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kavro::phonesim::DeviceConfig;
using kavro::phonesim::State;

constexpr std::string_view kUsage =
    "usage: phonesim [--port N] [--model M] [--state device|recovery|offline|unauthorized]\n"
    "                [--features a,b,...] [--wm-size WxH] [--emulator SERVER_PORT]\n"
    "                [--connect SERVER_PORT] [--sync-rate BYTES_PER_SECOND]\n"
    "                [--listen ADDRESS] [--wifi-address ADDRESS] [--wifi-listen yes|no]\n"
    "                [--android-id ID] [--property NAME=VALUE]...\n"
    "                [--authorized-keys FILE] [--video-write-log FILE]\n"
    "                [--phones N] [--live-fps FPS] [--idr-every FRAMES]\n"
    "                [--video-units FILE] [--touch-hold-ms MS]\n";

struct Options {
  DeviceConfig config;
  std::optional<std::uint16_t> emulator_server;
  std::optional<std::uint16_t> connect_server;
  std::size_t phones = 1;
  std::optional<double> live_fps;
  std::optional<int> idr_every;
  // Access units to loop over, the first with the parameter sets.
  std::vector<std::string> video_units;
  // Where the instants of the live video writes go at the end.
  std::optional<std::string> video_write_log;
  std::chrono::milliseconds touch_hold{0};
};

// The keys of an adbkey.pub-form file, one a line; blank lines are passed over. False when the
// file is unreadable or holds no key, so that a phone meant to trust a key never trusts none.
bool read_authorized_keys(const std::string& path, std::vector<std::string>& keys) {
  std::ifstream in(path);
  if (!in)
    return false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos)
      keys.push_back(line);
  }
  return !keys.empty();
}

bool parse_count(std::string_view text, std::size_t& count) {
  const auto* end = text.data() + text.size();
  return !text.empty() && std::from_chars(text.data(), end, count).ptr == end && count > 0;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  char* end = nullptr;
  const std::string copy(text);
  const long value = std::strtol(copy.c_str(), &end, 10);
  if (copy.empty() || *end != '\0' || value < 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<State> parse_state(std::string_view text) {
  if (text == "device") {
    return State::device;
  }
  if (text == "recovery") {
    return State::recovery;
  }
  if (text == "offline") {
    return State::offline;
  }
  if (text == "unauthorized") {
    return State::unauthorized;
  }
  return std::nullopt;
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const auto comma = text.find(',');
    if (comma != 0) {
      items.emplace_back(text.substr(0, comma));
    }
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return items;
}

// Applies one "--name value" pair; false when it is not understood.
bool apply(Options& options, std::string_view name, std::string_view value) {
  if (name == "--port" || name == "--emulator" || name == "--connect") {
    const auto port = parse_port(value);
    if (!port) {
      return false;
    }
    (name == "--port" ? options.config.port
                      : (name == "--emulator" ? options.emulator_server.emplace()
                                              : options.connect_server.emplace())) = *port;
    return true;
  }
  if (name == "--model") {
    options.config.properties["ro.product.model"] = std::string(value);
    return true;
  }
  if (name == "--state") {
    const auto state = parse_state(value);
    options.config.state = state.value_or(State::device);
    return state.has_value();
  }
  if (name == "--features") {
    options.config.features = split_list(value);
    return true;
  }
  if (name == "--sync-rate") {
    std::uint64_t rate = 0;
    const auto* end = value.data() + value.size();
    if (value.empty() || std::from_chars(value.data(), end, rate).ptr != end) {
      return false;
    }
    options.config.sync_rate = rate;
    return true;
  }
  if (name == "--wm-size") {
    options.config.wm_size = std::string(value);
    return true;
  }
  if (name == "--listen") {
    options.config.address = std::string(value);
    return true;
  }
  if (name == "--wifi-address") {
    options.config.wifi_address = std::string(value);
    return true;
  }
  if (name == "--wifi-listen") {
    options.config.wifi_listen = value == "yes";
    return value == "yes" || value == "no";
  }
  if (name == "--android-id") {
    options.config.secure_settings["android_id"] = std::string(value);
    return true;
  }
  if (name == "--phones")
    return parse_count(value, options.phones);
  if (name == "--touch-hold-ms") {
    std::size_t ms = 0;
    if (!parse_count(value, ms) || ms > 600000)
      return false;
    options.touch_hold = std::chrono::milliseconds(ms);
    return true;
  }
  if (name == "--idr-every") {
    std::size_t frames = 0;
    if (!parse_count(value, frames) || frames > 100000)
      return false;
    options.idr_every = static_cast<int>(frames);
    return true;
  }
  if (name == "--live-fps") {
    const std::string copy(value);
    char* end = nullptr;
    const double fps = std::strtod(copy.c_str(), &end);
    if (copy.empty() || *end != '\0' || !(fps > 0 && fps <= 1000))
      return false;
    options.live_fps = fps;
    return true;
  }
  if (name == "--video-write-log") {
    options.video_write_log = std::string(value);
    return true;
  }
  if (name == "--authorized-keys")
    return read_authorized_keys(std::string(value), options.config.authorized_keys);
  if (name == "--video-units") {
    options.video_units = kavro::phonesim::read_video_units(std::string(value));
    return !options.video_units.empty();
  }
  if (name == "--property") {
    const auto equals = value.find('=');
    if (equals == std::string_view::npos || equals == 0)
      return false;
    options.config.properties[std::string(value.substr(0, equals))] =
        std::string(value.substr(equals + 1));
    return true;
  }
  return false;
}

// One line a phone: its port, then the monotonic instant of each live video unit its current
// server wrote, in nanoseconds (the clock every process of the machine shares).
void write_video_write_log(
    const std::string& path, const std::vector<std::unique_ptr<kavro::phonesim::Device>>& devices,
    const std::vector<std::shared_ptr<kavro::phonesim::scrcpy::ScrcpyServer>>& servers) {
  std::ofstream out(path, std::ios::trunc);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    out << devices[i]->port();
    for (const auto at : servers[i]->record().video_writes)
      out << ' '
          << std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    out << '\n';
  }
}

} // namespace

int main(int argc, char** argv) {
  kavro::peers::die_with_parent();
  Options options;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc || !apply(options, argv[i], argv[i + 1])) {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
  }
  // Blocked before any thread starts, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // With several phones each takes an ephemeral port, whatever --port said.
  if (options.phones > 1)
    options.config.port = 0;
  std::vector<std::unique_ptr<kavro::phonesim::Device>> devices;
  std::vector<std::shared_ptr<kavro::phonesim::scrcpy::ScrcpyServer>> servers;
  for (std::size_t i = 0; i < options.phones; ++i) {
    auto device = kavro::phonesim::Device::start(options.config);
    if (!device) {
      fmt::print(stderr, "{}\n", device.error().message);
      return 1;
    }
    if (options.touch_hold.count() > 0) {
      for (const char* touch : {"input tap", "input swipe"})
        (*device)->set_shell_fault(touch, kavro::phonesim::Fault{.delay = options.touch_hold});
    }
    auto server = kavro::phonesim::scrcpy::ScrcpyServer::install(**device);
    if (options.live_fps) {
      server->configure([&](kavro::phonesim::scrcpy::ServerConfig& config) {
        config.live.enabled = true;
        config.live.fps = options.live_fps;
        config.live.idr_every = options.idr_every;
        config.live.units = options.video_units;
      });
    }
    fmt::print("{}\n", (*device)->port());
    devices.push_back(std::move(*device));
    servers.push_back(std::move(server));
  }
  std::fflush(stdout);
  for (const auto& device : devices) {
    for (const auto& [server, join] :
         {std::pair{options.emulator_server, &kavro::phonesim::Device::register_emulator},
          std::pair{options.connect_server, &kavro::phonesim::Device::connect_to}}) {
      if (!server) {
        continue;
      }
      auto serial = ((*device).*join)(*server);
      if (!serial) {
        fmt::print(stderr, "{}\n", serial.error().message);
        return 1;
      }
      fmt::print(stderr, "registered as {}\n", *serial);
    }
  }
  int received = 0;
  sigwait(&stop_signals, &received);
  if (options.video_write_log)
    write_video_write_log(*options.video_write_log, devices, servers);
  return 0;
}
