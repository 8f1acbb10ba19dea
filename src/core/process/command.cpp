/*
 * Turns a list of environment changes into the strings a child starts with. Setting and unsetting
 * only queue a change; nothing is checked until resolve replays the queue over the starting
 * entries, so the last change to a name wins.
 */
#include "core/process/command.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace kavro::process {
namespace {

// An entry without "=" counts as a name in full, since substr takes npos as the rest.
std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

} // namespace

Environment& Environment::set(std::string name, std::string value) {
  changes_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Environment& Environment::unset(std::string name) {
  changes_.emplace_back(std::move(name), std::nullopt);
  return *this;
}

ProcessResult<std::vector<std::string>> Environment::resolve() const {
  std::vector<std::string> entries;
  if (inherit_ && environ != nullptr) {
    for (char** entry = environ; *entry != nullptr; ++entry)
      entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : changes_) {
    // The explicit length 2 keeps the NUL in the searched set; a plain C string would end before
    // it.
    bool bad_name = name.empty() || name.find_first_of(std::string_view("=\0", 2)) != name.npos;
    if (bad_name || (value && value->find('\0') != std::string::npos)) {
      return fail(ProcessError::spawn_failed(EINVAL));
    }
    auto same_name = [&](const std::string& entry) { return name_of(entry) == name; };
    auto found = std::find_if(entries.begin(), entries.end(), same_name);
    if (!value) {
      std::erase_if(entries, same_name);
    } else if (found != entries.end()) {
      *found = name + "=" + *value;
      // An inherited environment can hold a name twice: the first entry takes the new value and
      // later ones go.
      entries.erase(std::remove_if(std::next(found), entries.end(), same_name), entries.end());
    } else {
      entries.push_back(name + "=" + *value);
    }
  }
  return entries;
}

} // namespace kavro::process
