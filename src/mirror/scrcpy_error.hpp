#pragma once

// The engine's own error. Its display text is what every caller of the engine passes on: socket,
// readiness and configuration failures all read "video stream did not become ready: ", refused
// control input and child-process failures "process error: ".

#include "adb/adb_error.hpp"
#include "core/error.hpp"
#include "core/result.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace kavro::mirror {

enum class ScrcpyErrorKind {
  ScrcpyMissing,
  AdbMissing,
  ServerMissing,
  SessionAlreadyRunning,
  Process,
  AdbCommand,
  NotReady,
};

struct ScrcpyError {
  ScrcpyErrorKind kind = ScrcpyErrorKind::Process;
  // The text after the prefix of `Process`, `AdbCommand` and `NotReady`; empty otherwise.
  std::string detail;

  static ScrcpyError adb_missing() { return {ScrcpyErrorKind::AdbMissing, {}}; }
  static ScrcpyError server_missing() { return {ScrcpyErrorKind::ServerMissing, {}}; }
  static ScrcpyError process(std::string detail) {
    return {ScrcpyErrorKind::Process, std::move(detail)};
  }
  static ScrcpyError adb_command(std::string detail) {
    return {ScrcpyErrorKind::AdbCommand, std::move(detail)};
  }
  static ScrcpyError adb_command(const adb::AdbError& error) { return adb_command(error.text()); }
  static ScrcpyError not_ready(std::string detail) {
    return {ScrcpyErrorKind::NotReady, std::move(detail)};
  }

  // "scrcpy missing", ..., "process error: " + detail, "adb command failed: " + detail,
  // "video stream did not become ready: " + detail.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const ScrcpyError&, const ScrcpyError&) = default;
};

template <class T> using ScrcpyResult = std::expected<T, ScrcpyError>;

// The shared fail() overloads stay visible beside this one.
using kavro::fail;

inline std::unexpected<ScrcpyError> fail(ScrcpyError error) {
  return std::unexpected<ScrcpyError>(std::move(error));
}

} // namespace kavro::mirror
