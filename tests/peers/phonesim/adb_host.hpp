#pragma once

// A small client of the adb server's smart socket on loopback: what tests need to register a
// simulated phone and to watch the server's device list without running the adb program.

#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::phonesim {

// How long a request to the server may take by default: a busy machine's adb server answers
// slowly, and a test that waits for an answer must not take a slow one for none.
inline constexpr std::chrono::milliseconds kServerAnswerLimit = std::chrono::minutes(2);

// Sends one host request ("host:devices", ...) to the server on 127.0.0.1:`server_port`. Gives
// the length-prefixed reply after OKAY (empty when the server closes without one), or the FAIL
// text as the error.
Result<std::string> host_request(std::uint16_t server_port, std::string_view request,
                                 std::chrono::milliseconds timeout = kServerAnswerLimit);

// "host:emulator:PORT": the server connects to the phone's port; the serial is
// "emulator-" + (PORT - 1). The server does not answer, so this waits for it to close.
Result<std::string> register_emulator(std::uint16_t server_port, std::uint16_t device_port);
// "host:connect:127.0.0.1:PORT"; the serial is "127.0.0.1:PORT".
Result<std::string> connect_device(std::uint16_t server_port, std::uint16_t device_port);

struct DeviceEntry {
  std::string serial;
  std::string state; // "device", "offline", "unauthorized", "recovery", ...
};
[[nodiscard]] std::vector<DeviceEntry> parse_device_list(std::string_view text);

// Polls "host:devices" until `serial` is listed in `state`; an error when `timeout` passes
// (naming the state last seen).
Status wait_for_device_state(std::uint16_t server_port, std::string_view serial,
                             std::string_view state, std::chrono::milliseconds timeout);
// Polls until `serial` is no longer listed.
Status wait_for_device_gone(std::uint16_t server_port, std::string_view serial,
                            std::chrono::milliseconds timeout);

} // namespace kavro::phonesim
