#pragma once

// Just enough of the X display for the desktop tests to act as the operator: find a top-level
// window by its title, ask it to close as a window manager would, press keys, move the input
// focus, cover a window with another and read the stacking order.

#include "tests/support/waiting.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::testing {

using XWindow = unsigned long;

class X11Display {
public:
  // Opens $DISPLAY; throws when there is none.
  X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;
  ~X11Display();

  // A mapped top-level window whose title (_NET_WM_NAME, else WM_NAME) equals `title`.
  std::optional<XWindow> find_window(std::string_view title);
  // Waits up to `limit` for such a window.
  std::optional<XWindow> wait_for_window(std::string_view title,
                                         std::chrono::milliseconds limit = kHang);

  // The WM_DELETE_WINDOW request a window manager sends when the operator closes a window.
  void request_close(XWindow window);

  void set_focus(XWindow window);
  // The top-level window that holds the input focus (none for the root or no focus).
  std::optional<XWindow> focused_top_level();

  // Presses and releases the key through the XTEST extension ("Return", "Escape").
  void press_key(std::string_view key_name);
  // Types printable ASCII text key by key, with Shift where the keyboard map needs it.
  void type_text(std::string_view text);

  // Creates, maps and raises an override-redirect window over the whole screen.
  XWindow create_cover_window();
  void raise(XWindow window);
  // Changes a property of the window that nobody reads. Without a window manager a client knows
  // the server's time only from the events it receives, and the server ignores a focus request
  // stamped earlier than the last focus change; the property event brings the client's time up
  // to now, as a window manager's messages would.
  void touch(XWindow window);
  // Sends the window's client a ping (_NET_WM_PING) and waits up to `limit` for its answer, which
  // the client sends on to the root window. A client handles its events in order and the server
  // carries out its requests in order, so once the answer is back the client has handled every
  // event sent to it before, and what it asked of the server in reply has been done. False when
  // the window is gone or no answer came.
  bool round_trip(XWindow window, std::chrono::milliseconds limit = kHang);
  // True when `upper` is above `lower` in the root window's stacking order.
  bool is_above(XWindow upper, XWindow lower);

  void sync();

private:
  struct Impl;
  Impl* impl_;
};

} // namespace kavro::testing
