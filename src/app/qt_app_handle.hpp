#pragma once

// The application handle of the Qt program: events go to the page through the IPC bridge, exit
// requests to the Qt event loop, and the desktop is the Qt one.

#include "app/qt_desktop.hpp"
#include "shell/commands/app_handle.hpp"

namespace kavro::app {

class IpcBridge;

inline constexpr std::string_view kEventLoopUnavailable = "the event loop is not running";
// Before the main window's page is attached to the bridge, and after it is gone.
inline constexpr std::string_view kPageNotAttached = "the page is not attached";

class QtAppHandle final : public shell::AppHandle {
public:
  explicit QtAppHandle(QtDesktop& desktop) : desktop_(desktop) {}

  // The bridge that carries events; events sent while none is set are refused.
  void set_bridge(IpcBridge* bridge) { bridge_ = bridge; }

  Status emit(std::string_view event, std::string payload_json) override;
  Status request_exit(int exit_code) override;
  [[noreturn]] void exit_now(int exit_code) override;
  platform::Desktop& desktop() override { return desktop_; }

private:
  QtDesktop& desktop_;
  std::atomic<IpcBridge*> bridge_{nullptr};
};

} // namespace kavro::app
