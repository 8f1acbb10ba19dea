/*
 * Keeps two lists of fault rules, one for shell commands and one for services, matched by prefix
 * in the order they were set. Setting a rule replaces the one with the same prefix and moves it to
 * the end. Taking a fault uses up one of its counted times.
 */
#include "tests/peers/phonesim/knobs.hpp"

#include <algorithm>

namespace kavro::phonesim {

void Knobs::set(std::vector<Rule>& rules, std::string prefix, Fault fault) {
  std::erase_if(rules, [&](const Rule& rule) { return rule.prefix == prefix; });
  // Zero times only removes the old rule.
  if (fault.times != 0) {
    rules.push_back(Rule{std::move(prefix), fault});
  }
}

void Knobs::set_shell(std::string prefix, Fault fault) {
  const std::lock_guard lock(mutex_);
  set(shell_, std::move(prefix), fault);
}

void Knobs::set_service(std::string prefix, Fault fault) {
  const std::lock_guard lock(mutex_);
  set(service_, std::move(prefix), fault);
}

void Knobs::clear() {
  const std::lock_guard lock(mutex_);
  shell_.clear();
  service_.clear();
}

std::optional<Fault> Knobs::take(std::vector<Rule>& rules, std::string_view text) {
  const std::lock_guard lock(mutex_);
  const auto it = std::find_if(rules.begin(), rules.end(),
                               [&](const Rule& rule) { return text.starts_with(rule.prefix); });
  if (it == rules.end()) {
    return std::nullopt;
  }
  const Fault fault = it->fault;
  // A count of 2 serves two matches, then the rule goes; a negative count never runs out.
  if (it->fault.times > 0 && --it->fault.times == 0) {
    rules.erase(it);
  }
  return fault;
}

std::optional<Fault> Knobs::take_shell(std::string_view command) {
  return take(shell_, command);
}

std::optional<Fault> Knobs::take_service(std::string_view service) {
  return take(service_, service);
}

} // namespace kavro::phonesim
