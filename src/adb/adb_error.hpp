#pragma once

// The device bridge's own error: every short adb command, device list and control fallback
// fails with one of these, and callers outside the bridge show it by its display text.

#include "core/error.hpp"
#include "core/result.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace kavro::adb {

enum class AdbErrorKind {
  BinaryMissing,
  TimedOut,
  Failed,
  InvalidSerial,
  InvalidControlPayload,
  UnsupportedControl,
  BrokerUnavailable,
};

struct AdbError {
  AdbErrorKind kind = AdbErrorKind::Failed;
  // The missing path of `BinaryMissing`, the detail of `Failed`; empty for the other kinds.
  std::string detail;

  static AdbError binary_missing(const std::filesystem::path& path);
  static AdbError timed_out() { return {AdbErrorKind::TimedOut, {}}; }
  static AdbError failed(std::string detail) { return {AdbErrorKind::Failed, std::move(detail)}; }
  static AdbError invalid_serial() { return {AdbErrorKind::InvalidSerial, {}}; }
  static AdbError invalid_control_payload() { return {AdbErrorKind::InvalidControlPayload, {}}; }
  static AdbError unsupported_control() { return {AdbErrorKind::UnsupportedControl, {}}; }
  static AdbError broker_unavailable() { return {AdbErrorKind::BrokerUnavailable, {}}; }

  // "adb failed: " and the detail, "adb timed out", "invalid serial", ...
  [[nodiscard]] std::string text() const;
  [[nodiscard]] Error to_error() const { return Error(text()); }

  friend bool operator==(const AdbError&, const AdbError&) = default;
};

template <class T> using AdbResult = std::expected<T, AdbError>;

// The shared fail() overloads stay visible beside this one.
using kavro::fail;

inline std::unexpected<AdbError> fail(AdbError error) {
  return std::unexpected<AdbError>(std::move(error));
}

} // namespace kavro::adb
