// The phone simulator as a program: listens, optionally registers with an adb server, prints
// the port it listens on, and serves until SIGINT or SIGTERM.

#include "peers/phonesim/phonesim.hpp"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>

namespace {

using kavro::phonesim::DeviceConfig;
using kavro::phonesim::State;

constexpr std::string_view kUsage =
    "usage: phonesim [--port N] [--model M] [--state device|recovery|offline|unauthorized]\n"
    "                [--features a,b,...] [--wm-size WxH] [--emulator SERVER_PORT]\n"
    "                [--connect SERVER_PORT] [--sync-rate BYTES_PER_SECOND]\n"
    "                [--listen ADDRESS] [--android-id ID] [--property NAME=VALUE]...\n";

struct Options {
  DeviceConfig config;
  std::optional<std::uint16_t> emulator_server;
  std::optional<std::uint16_t> connect_server;
};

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
  if (name == "--android-id") {
    options.config.secure_settings["android_id"] = std::string(value);
    return true;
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

} // namespace

int main(int argc, char** argv) {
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

  auto device = kavro::phonesim::Device::start(options.config);
  if (!device) {
    fmt::print(stderr, "{}\n", device.error().message);
    return 1;
  }
  fmt::print("{}\n", (*device)->port());
  std::fflush(stdout);
  for (const auto& [server, join] :
       {std::pair{options.emulator_server, &kavro::phonesim::Device::register_emulator},
        std::pair{options.connect_server, &kavro::phonesim::Device::connect_to}}) {
    if (!server) {
      continue;
    }
    auto serial = ((**device).*join)(*server);
    if (!serial) {
      fmt::print(stderr, "{}\n", serial.error().message);
      return 1;
    }
    fmt::print(stderr, "registered as {}\n", *serial);
  }
  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
