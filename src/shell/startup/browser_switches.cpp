/*
 * Adds the built-in browser switches that the inherited text lacks, separated by blanks, and
 * writes the result to two environment variables.
 */
#include "shell/startup/browser_switches.hpp"

#include "core/text/utf8.hpp"

namespace kavro::shell {

std::string with_browser_switches(std::string_view current) {
  std::string text(current);
  for (std::string_view item : kBrowserSwitches) {
    if (text.find(item) != std::string::npos)
      continue;
    if (!text.empty())
      text += ' ';
    text += item;
  }
  return text;
}

std::string apply_browser_switches(Environment& environment) {
  std::string start;
  // An unset value, or one that is not valid UTF-8, counts as empty, which leaves just the
  // built-in switches.
  if (auto current = environment.get(kBrowserArgumentsVariable);
      current && text::is_valid_utf8(*current)) {
    start = std::move(*current);
  }
  std::string switches = with_browser_switches(start);
  environment.set(kBrowserArgumentsVariable, switches);
  environment.set(kChromiumFlagsVariable, switches);
  return switches;
}

} // namespace kavro::shell
