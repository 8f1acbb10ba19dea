#pragma once

// The application configuration fixed at build time: the identifier the runtime profile must
// carry, the main window's entry, and where the embedded page lives.

#include "shell/app_origin.hpp"

#include <string_view>

namespace kavro::app {

inline constexpr std::string_view kApplicationIdentifier = "com.kavro.desktop";
inline constexpr std::string_view kWrongIdentifier = "Wrong development application identifier";
inline constexpr std::string_view kStartupFailed = "Kavro启动失败";
// The process tree's parts could not be made, or this program could not be made their owner.
inline constexpr std::string_view kJobCreationFailed = "Kavro job creation failed";
inline constexpr std::string_view kProcessTreeFailed = "Kavro process-tree isolation failed";
inline constexpr std::string_view kLargeStackThreadFailed =
    "unable to create thread with 8MiB stack";

// The embedded front end is served under this scheme; the page's origin is kAppOrigin.
inline constexpr std::string_view kAppScheme = "kavro-app";
inline constexpr std::string_view kAppHost = "kavro";
inline constexpr std::string_view kAppOrigin = shell::kAppOrigin;

struct MainWindowEntry {
  std::string_view label = "kavro-main";
  std::string_view title = "Kavro";
  std::string_view page = "index.html";
  int width = 1440;
  int height = 900;
  int min_width = 1000;
  int min_height = 680;
};

struct AppConfiguration {
  std::string_view identifier = kApplicationIdentifier;
  MainWindowEntry main_window;
};

} // namespace kavro::app
