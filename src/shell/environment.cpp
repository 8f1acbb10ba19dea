/*
 * Reads and changes the real environment through the C library, behind one object shared by the
 * process.
 */
#include "shell/environment.hpp"

#include "shell/registries.hpp"

#include <cstdlib>

namespace kavro::shell {
namespace {

class ProcessEnvironment final : public Environment {
public:
  std::optional<std::string> get(std::string_view name) const override {
    // A string_view need not end in a null byte, which getenv requires, hence the temporary
    // string.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
      return std::nullopt;
    // Copied because a later change to the environment may invalidate the pointer. A variable set
    // to nothing yields an empty string, not nullopt.
    return std::string(value);
  }
  void set(std::string_view name, std::string_view value) override {
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
  }
  void remove(std::string_view name) override { ::unsetenv(std::string(name).c_str()); }
};

} // namespace

Environment& process_environment() {
  return process_wide<ProcessEnvironment>();
}

} // namespace kavro::shell
