#pragma once

// Host events as a part under test reported them, from any thread.

#include "core/json/value.hpp"
#include "shell/host_events.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kavro::testing {

class RecordedEvents {
public:
  shell::HostEventLog sink() {
    return [this](std::string_view name, const json::Value& details) {
      const std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), details);
    };
  }
  std::vector<std::pair<std::string, json::Value>> all() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& event : all())
      names.push_back(event.first);
    return names;
  }
  // "NAME" or, for an event with a phase, "NAME/phase", in order.
  std::vector<std::string> phased_names() const {
    std::vector<std::string> names;
    for (const auto& [name, details] : all()) {
      names.push_back(details.contains("phase") ? name + "/" + details["phase"].get<std::string>()
                                                : name);
    }
    return names;
  }
  // The details of the last event of that name, or null.
  json::Value last(std::string_view name) const {
    const auto events = all();
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
      if (event->first == name)
        return event->second;
    }
    return nullptr;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    events_.clear();
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

} // namespace kavro::testing
