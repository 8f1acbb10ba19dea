#pragma once

// The process environment behind an interface: start-up repoints and removes variables, and
// tests drive it with a map instead of the real environment of the test process.

#include <optional>
#include <string>
#include <string_view>

namespace kavro::shell {

class Environment {
public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  virtual void set(std::string_view name, std::string_view value) = 0;
  virtual void remove(std::string_view name) = 0;
};

// The real environment of this process. Changing it is only safe while no other thread reads
// it, which is why start-up changes it before any thread exists.
Environment& process_environment();

} // namespace kavro::shell
