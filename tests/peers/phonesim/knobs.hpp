#pragma once

// The fault table: which shell commands and services misbehave, and how often.

#include "tests/peers/phonesim/phonesim.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::phonesim {

class Knobs {
public:
  void set_shell(std::string prefix, Fault fault);
  void set_service(std::string prefix, Fault fault);
  void clear();

  void set_sync_rate(std::uint64_t bytes_per_second) { sync_rate_.store(bytes_per_second); }
  [[nodiscard]] std::uint64_t sync_rate() const { return sync_rate_.load(); }

  // The first fault whose prefix matches, counting it as used once.
  std::optional<Fault> take_shell(std::string_view command);
  std::optional<Fault> take_service(std::string_view service);

private:
  struct Rule {
    std::string prefix;
    Fault fault;
  };
  std::optional<Fault> take(std::vector<Rule>& rules, std::string_view text);
  static void set(std::vector<Rule>& rules, std::string prefix, Fault fault);

  std::mutex mutex_;
  std::vector<Rule> shell_;
  std::vector<Rule> service_;
  std::atomic<std::uint64_t> sync_rate_{0};
};

} // namespace kavro::phonesim
