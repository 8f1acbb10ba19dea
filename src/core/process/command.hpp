#pragma once

#include "core/process/process_error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavro::process {

enum class InputMode { null, pipe };
enum class OutputMode { null, pipe };
enum class ErrorOutputMode { null, pipe, merge_with_output };

// The environment a child starts with: this program's own (read at spawn time) or an empty one,
// with changes applied in the order they were made.
class Environment {
public:
  static Environment inherited() { return Environment(true); }
  static Environment empty() { return Environment(false); }

  Environment& set(std::string name, std::string value);
  Environment& unset(std::string name);

  // The "NAME=value" entries the child receives; "Invalid argument" (EINVAL) for an empty name,
  // a name with "=", or a NUL byte in a name or value.
  [[nodiscard]] ProcessResult<std::vector<std::string>> resolve() const;

private:
  explicit Environment(bool inherit) : inherit_(inherit) {}

  bool inherit_ = true;
  std::vector<std::pair<std::string, std::optional<std::string>>> changes_;
};

// A program to start. It is executed directly from `program` with `args` as its arguments; no
// shell ever reads them and no search path is consulted (a relative `program` is taken from the
// working folder). Each child runs in a process group of
// its own, with every descriptor but the three standard ones closed.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args{};
  std::optional<std::filesystem::path> working_folder{};
  Environment environment = Environment::inherited();
  InputMode stdin_mode = InputMode::null;
  // A pipe that nobody reads fills up and stalls the child: ask for `null` when nothing reads it.
  OutputMode stdout_mode = OutputMode::pipe;
  ErrorOutputMode stderr_mode = ErrorOutputMode::pipe;
  // Dropping the handle kills the child's process group. Without it the child runs on after the
  // handle is gone (it is still reaped, and still killed when this program ends).
  bool kill_on_drop = true;
  // One descriptor of this program (above 2) that the child keeps, open under the same number,
  // beside the standard three; every other one is closed in the child as always.
  std::optional<int> inherited_descriptor{};
  // The child's nice value (positive: lower priority), so a background probe does not compete
  // with the program's own work; 0 keeps this program's.
  int niceness = 0;
};

// The nice value of children that work in the background (probes, merges, extractors).
inline constexpr int kBelowNormalPriority = 10;

} // namespace kavro::process
