/*
 * Turns an engine error into its display text: a fixed phrase, or a prefix followed by the detail.
 */
#include "mirror/scrcpy_error.hpp"

namespace kavro::mirror {

std::string ScrcpyError::text() const {
  switch (kind) {
  case ScrcpyErrorKind::ScrcpyMissing:
    return "scrcpy missing";
  case ScrcpyErrorKind::AdbMissing:
    return "adb missing";
  case ScrcpyErrorKind::ServerMissing:
    return "scrcpy server missing";
  case ScrcpyErrorKind::SessionAlreadyRunning:
    return "session already running";
  case ScrcpyErrorKind::Process:
    return "process error: " + detail;
  case ScrcpyErrorKind::AdbCommand:
    return "adb command failed: " + detail;
  case ScrcpyErrorKind::NotReady:
    return "video stream did not become ready: " + detail;
  }
  // Reached only by a kind outside the enumeration; without a default label, compilers can warn
  // when a new kind lacks its case.
  return detail;
}

} // namespace kavro::mirror
