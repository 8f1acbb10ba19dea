#pragma once

#include "core/error.hpp"

#include <expected>
#include <string>

namespace kavro::process {

// What went wrong with a child process. Callers map the kind to their own fixed texts; `text()`
// is the rendering for those that pass the operating system's words on unchanged.
enum class ProcessErrorKind {
  spawn_failed,     // the program could not be started; `code` is the errno
  system_error,     // an operating-system call on a running child failed; `code` is the errno
  wait_failed,      // waiting for the child's exit failed; `code` is the errno
  timed_out,        // the child outlived its time limit and was killed
  output_too_large, // the child wrote more than the caller allowed and was killed
  killed_by_signal, // the child ended by a signal; `code` is the signal number
};

inline constexpr const char* kTimedOutText = "timed out";
inline constexpr const char* kOutputTooLargeText = "output too large";
inline constexpr const char* kKilledBySignalText = "killed by signal ";

struct ProcessError {
  ProcessErrorKind kind = ProcessErrorKind::system_error;
  int code = 0;

  static ProcessError spawn_failed(int error_number) {
    return {ProcessErrorKind::spawn_failed, error_number};
  }
  static ProcessError system(int error_number) {
    return {ProcessErrorKind::system_error, error_number};
  }

  // The errno text for the three system kinds ("No such file or directory"), else the fixed
  // text.
  [[nodiscard]] std::string text() const;
  [[nodiscard]] Error to_error() const { return Error(text()); }

  friend bool operator==(const ProcessError&, const ProcessError&) = default;
};

template <class T> using ProcessResult = std::expected<T, ProcessError>;

inline std::unexpected<ProcessError> fail(ProcessError error) {
  return std::unexpected<ProcessError>(error);
}

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  bool signaled = false;
  int value = 0; // the exit code, or the signal number when `signaled`

  static ExitStatus exited(int code) { return {false, code}; }
  static ExitStatus killed(int signal) { return {true, signal}; }

  [[nodiscard]] bool success() const { return !signaled && value == 0; }
  // The exit code, or `killed_by_signal` for a child that a signal ended.
  [[nodiscard]] ProcessResult<int> exit_code() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

} // namespace kavro::process
