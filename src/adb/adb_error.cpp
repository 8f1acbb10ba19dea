/*
 * Turns an error's kind and detail into the one line shown to callers. Only BinaryMissing and
 * Failed add the detail; the other kinds have a fixed text, so a detail set on them would not
 * appear.
 */
#include "adb/adb_error.hpp"

#include "shell/path_components.hpp"

namespace kavro::adb {
namespace {

// Ends in a colon and a space because text() appends the detail directly, as kFailed does: "device
// offline" becomes "adb failed: device offline".
constexpr std::string_view kBinaryMissing = "adb binary missing: ";
constexpr std::string_view kTimedOut = "adb timed out";
constexpr std::string_view kFailed = "adb failed: ";
constexpr std::string_view kInvalidSerial = "invalid serial";
constexpr std::string_view kInvalidControlPayload = "control event payload is invalid";
constexpr std::string_view kUnsupportedControl =
    "control event is not supported by the ADB fallback";
constexpr std::string_view kBrokerUnavailable = "adb command broker is unavailable";

} // namespace

AdbError AdbError::binary_missing(const std::filesystem::path& path) {
  return {AdbErrorKind::BinaryMissing, shell::path_text(path)};
}

std::string AdbError::text() const {
  switch (kind) {
  case AdbErrorKind::BinaryMissing:
    return std::string(kBinaryMissing) + detail;
  case AdbErrorKind::TimedOut:
    return std::string(kTimedOut);
  case AdbErrorKind::Failed:
    return std::string(kFailed) + detail;
  case AdbErrorKind::InvalidSerial:
    return std::string(kInvalidSerial);
  case AdbErrorKind::InvalidControlPayload:
    return std::string(kInvalidControlPayload);
  case AdbErrorKind::UnsupportedControl:
    return std::string(kUnsupportedControl);
  case AdbErrorKind::BrokerUnavailable:
    return std::string(kBrokerUnavailable);
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return std::string(kFailed) + detail;
}

} // namespace kavro::adb
