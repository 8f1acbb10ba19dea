/*
 * Drives an X server through one long-lived Xlib connection held in Impl, which the constructor
 * opens and the destructor closes. Searches and stacking checks read the root's children through
 * top_levels, while actions send requests and then flush or sync, so that nothing lingers in
 * Xlib's output buffer. Protocol errors are swallowed for the whole process, so a vanished window
 * shows up as an empty or false result. Key input depends on a function looked up at run time and
 * throws when it is missing. round_trip alone opens a second connection, for the events it has to
 * receive.
 */
#include "tests/app/x11_display.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <dlfcn.h>
#include <poll.h>
#include <stdexcept>
#include <vector>

namespace kavro::testing {

// XTEST is loaded at run time: the display tests need only its key function, and its headers
// are not part of the build's packages.
using FakeKeyEvent = int (*)(Display*, unsigned int keycode, Bool is_press, unsigned long delay);

struct X11Display::Impl {
  Display* display = nullptr;
  // fake_key points into the library this handle keeps loaded, so it must not be called after
  // dlclose. Both stay null when the library is not installed.
  void* xtest = nullptr;
  FakeKeyEvent fake_key = nullptr;
  // Windows made by create_cover_window, which the destructor destroys. Windows that were merely
  // found are not added.
  std::vector<Window> created;
};

namespace {

std::string window_title(Display* display, Window window) {
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length is counted in 32-bit units, so 1024 reads at most 4096 bytes of title.
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                         &remaining, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  // XFetchName returns nonzero on success, the reverse of XGetWindowProperty, whose Success is 0.
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

// Viewable is stricter than mapped: every ancestor has to be mapped too. A window that has gone
// gives status 0 and counts as not viewable.
bool is_viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

std::vector<Window> top_levels(Display* display) {
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> windows;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) !=
      0) {
    // With no children the list is null and the count 0, which gives an empty vector. The array
    // belongs to Xlib and is freed once copied.
    windows.assign(children, children + count);
    if (children != nullptr)
      XFree(children);
  }
  return windows; // bottom to top
}

// Windows of the program come and go while the test looks at them (Qt replaces a native window
// when the web view sets up); a request about a window that is gone is no failure of the test.
int ignore_errors(Display*, XErrorEvent*) {
  // Xlib ignores the returned value; what counts is replacing its default handler, which ends the
  // process.
  return 0;
}

} // namespace

X11Display::X11Display() : impl_(new Impl) {
  XSetErrorHandler(ignore_errors);
  impl_->display = XOpenDisplay(nullptr);
  if (impl_->display == nullptr) {
    // The destructor does not run when the constructor throws, so impl_ has to be released here.
    delete impl_;
    throw std::runtime_error("no X display");
  }
  impl_->xtest = dlopen("libXtst.so.6", RTLD_NOW);
  if (impl_->xtest != nullptr) {
    impl_->fake_key = reinterpret_cast<FakeKeyEvent>(dlsym(impl_->xtest, "XTestFakeKeyEvent"));
  }
}

X11Display::~X11Display() {
  for (Window window : impl_->created)
    XDestroyWindow(impl_->display, window);
  // libXtst hooks into the closing of a display it was used on, so the connection closes while the
  // library is still loaded. The other order would leave Xlib calling unmapped code.
  XCloseDisplay(impl_->display);
  if (impl_->xtest != nullptr)
    dlclose(impl_->xtest);
  delete impl_;
}

// The list runs from bottom to top, so when several viewable windows share the title, the lowest
// one is returned.
std::optional<XWindow> X11Display::find_window(std::string_view title) {
  for (Window window : top_levels(impl_->display)) {
    if (is_viewable(impl_->display, window) && window_title(impl_->display, window) == title) {
      return window;
    }
  }
  return std::nullopt;
}

std::optional<XWindow> X11Display::wait_for_window(std::string_view title,
                                                   std::chrono::milliseconds limit) {
  std::optional<XWindow> found;
  // The predicate stores each attempt in found, so the window that ended the wait is returned
  // without a second search, and a timeout leaves it empty.
  eventually([&] { return (found = find_window(title)).has_value(); }, limit,
             std::chrono::milliseconds(50));
  return found;
}

void X11Display::request_close(XWindow window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(impl_->display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] =
      static_cast<long>(XInternAtom(impl_->display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  // That client decides whether to close, so the window may still exist when this returns.
  XSendEvent(impl_->display, window, False, NoEventMask, &event);
  XFlush(impl_->display);
}

void X11Display::set_focus(XWindow window) {
  // The server refuses focus for a window that is not viewable; the error handler hides that, so
  // focused_top_level is the way to confirm the change.
  XSetInputFocus(impl_->display, window, RevertToPointerRoot, CurrentTime);
  XSync(impl_->display, False);
}

std::optional<XWindow> X11Display::focused_top_level() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(impl_->display, &focus, &revert);
  const Window root = DefaultRootWindow(impl_->display);
  // None and PointerRoot are the constants 0 and 1, not windows, so they must be ruled out before
  // the tree is queried.
  if (focus == None || focus == PointerRoot || focus == root)
    return std::nullopt;
  // Walk up to the child of the root.
  for (;;) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(impl_->display, focus, &root_return, &parent, &children, &count) == 0) {
      return std::nullopt;
    }
    if (children != nullptr)
      XFree(children);
    // Focus often sits on a nested child. If C lies in B and B in top-level A, the loop moves from
    // C to B to A, whose parent is the root, and returns A.
    if (parent == root)
      return focus;
    focus = parent;
  }
}

void X11Display::press_key(std::string_view key_name) {
  if (impl_->fake_key == nullptr)
    throw std::runtime_error("XTEST is unavailable");
  const KeySym symbol = XStringToKeysym(std::string(key_name).c_str());
  const unsigned int code = XKeysymToKeycode(impl_->display, symbol);
  // The last argument is a delay, and CurrentTime is 0, so the key goes down and up at once.
  // Modifiers are not pressed here: "A" and "a" usually name the same key and give the same press.
  impl_->fake_key(impl_->display, code, True, CurrentTime);
  impl_->fake_key(impl_->display, code, False, CurrentTime);
  XSync(impl_->display, False);
}

void X11Display::type_text(std::string_view text) {
  if (impl_->fake_key == nullptr)
    throw std::runtime_error("XTEST is unavailable");
  Display* display = impl_->display;
  const unsigned int shift = XKeysymToKeycode(display, XK_Shift_L);
  for (const char c : text) {
    // Going through unsigned char keeps bytes above 127 from turning into huge values where char
    // is signed.
    const KeySym symbol = static_cast<KeySym>(static_cast<unsigned char>(c));
    const unsigned int code = XKeysymToKeycode(display, symbol);
    // Checked before Shift goes down, so the exception does not leave Shift held. Characters
    // before this one have already been typed.
    if (code == 0)
      throw std::runtime_error(std::string("no key types ") + c);
    // Latin-1 key symbols equal their characters; the unshifted symbol of a key is its first.
    const bool shifted = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0) != symbol;
    // For 'A' (0x41) the key's first symbol is usually 'a' (0x61); they differ, so Shift is held
    // around the press. For 'a' they match and the key is pressed alone.
    if (shifted)
      impl_->fake_key(display, shift, True, CurrentTime);
    impl_->fake_key(display, code, True, CurrentTime);
    impl_->fake_key(display, code, False, CurrentTime);
    if (shifted)
      impl_->fake_key(display, shift, False, CurrentTime);
  }
  XSync(display, False);
}

XWindow X11Display::create_cover_window() {
  Display* display = impl_->display;
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  // Keeps a window manager from intercepting the map and the raise, so the window is placed
  // exactly as asked.
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen);
  const Window window =
      XCreateWindow(display, DefaultRootWindow(display), 0, 0,
                    static_cast<unsigned>(DisplayWidth(display, screen)),
                    static_cast<unsigned>(DisplayHeight(display, screen)), 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XStoreName(display, window, "cover");
  XMapRaised(display, window);
  XSync(display, False);
  impl_->created.push_back(window);
  return window;
}

void X11Display::raise(XWindow window) {
  XRaiseWindow(impl_->display, window);
  XSync(impl_->display, False);
}

void X11Display::touch(XWindow window) {
  const Atom atom = XInternAtom(impl_->display, "_KAVRO_TEST_TOUCH", False);
  const unsigned char value = 1;
  // Replacing a property with the same value still produces a PropertyNotify, so repeated calls
  // keep working.
  XChangeProperty(impl_->display, window, atom, XA_CARDINAL, 8, PropModeReplace, &value, 1);
  XSync(impl_->display, False);
}

bool X11Display::round_trip(XWindow window, std::chrono::milliseconds limit) {
  if (window == 0)
    return false;
  // A connection of its own, so that the events it selects never pile up on the other one.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return false;
  const Window root = DefaultRootWindow(display);
  // The client sends its answer to the root for substructure listeners, so this mask is what
  // brings it here.
  XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask);
  XSelectInput(display, window, StructureNotifyMask);
  XSync(display, False);
  XWindowAttributes attributes{};
  bool answered = false;
  // Asked after the selection above: a window destroyed earlier fails this call, and one destroyed
  // later produces a DestroyNotify, so neither case waits out the limit.
  bool gone = XGetWindowAttributes(display, window, &attributes) == 0;
  if (!gone) {
    static long next_stamp = 1;
    // A fresh number for each ping. If ping 1 times out and its answer arrives during ping 2, the
    // stamps differ and it is not taken for the new answer.
    const long stamp = next_stamp++;
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = stamp;
    event.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!answered && !gone) {
      // Drains Xlib's own queue before polling, since events already read from the socket would
      // not wake poll.
      while (!answered && !gone && XPending(display) > 0) {
        XEvent received{};
        XNextEvent(display, &received);
        if (received.type == ClientMessage && received.xclient.window == root &&
            received.xclient.message_type == protocols &&
            received.xclient.data.l[0] == static_cast<long>(ping) &&
            received.xclient.data.l[1] == stamp) {
          answered = true;
        } else if (received.type == DestroyNotify && received.xdestroywindow.window == window) {
          gone = true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The remaining time is cut to whole milliseconds, so under 1 ms counts as expired. A limit
      // of 0 still gets one look at the queue.
      if (answered || gone || left.count() <= 0)
        break;
      pollfd readable{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
      ::poll(&readable, 1, static_cast<int>(left.count()));
    }
  }
  XCloseDisplay(display);
  return answered;
}

bool X11Display::is_above(XWindow upper, XWindow lower) {
  std::optional<std::size_t> upper_at;
  std::optional<std::size_t> lower_at;
  const auto windows = top_levels(impl_->display);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (windows[i] == upper)
      upper_at = i;
    if (windows[i] == lower)
      lower_at = i;
  }
  // A higher index is nearer the top: in [A, cover], cover at 1 is above A at 0. A window missing
  // from the list, or compared with itself, gives false. Unmapped windows count too.
  return upper_at && lower_at && *upper_at > *lower_at;
}

void X11Display::sync() {
  // Returns once the server has processed every request sent so far; False keeps queued events.
  XSync(impl_->display, False);
}

} // namespace kavro::testing
