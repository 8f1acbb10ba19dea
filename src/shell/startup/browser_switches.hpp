#pragma once

// The web view's browser switches. They are written into WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS,
// where the rest of the program and diagnostics look for them, and the same text is handed to
// the Qt web engine through QTWEBENGINE_CHROMIUM_FLAGS, which is what the engine reads.

#include "shell/environment.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::shell {

inline constexpr std::string_view kBrowserArgumentsVariable =
    "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr std::string_view kChromiumFlagsVariable = "QTWEBENGINE_CHROMIUM_FLAGS";

// In the order they are appended.
inline constexpr std::array<std::string_view, 6> kBrowserSwitches{
    "--no-proxy-server",
    "--disable-background-networking",
    "--disable-component-update",
    "--autoplay-policy=no-user-gesture-required",
    "--disable-accelerated-video-decode",
    "--force-fieldtrials=WebRTC-ZeroPlayoutDelay/Enabled/",
};

// `current` with every switch it does not already contain (as a substring) appended, each after
// one blank when the text is not empty.
std::string with_browser_switches(std::string_view current);

// Starts from the variable's value when it is set and valid UTF-8 (else from an empty text),
// sets both variables to the result and returns it. Runs before any other thread exists.
std::string apply_browser_switches(Environment& environment);

} // namespace kavro::shell
