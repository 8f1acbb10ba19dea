#pragma once

// An application handle for command tests: events and exit requests are recorded (or refused on
// request), the desktop is a scripted FakeDesktop, and exit_now only records its call.

#include "shell/commands/app_handle.hpp"
#include "tests/support/fake_desktop.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavro::testing {

class FakeAppHandle final : public shell::AppHandle {
public:
  struct Event {
    std::string name;
    std::string payload_json;
  };

  Status emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    if (event_refusal_)
      return fail(*event_refusal_);
    events_.push_back(Event{std::string(event), std::move(payload_json)});
    return {};
  }

  // Every later event is refused with `text` (and not recorded), as a page that is gone; none
  // restores the default.
  void refuse_events(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    event_refusal_ = std::move(text);
  }

  Status request_exit(int exit_code) override {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(exit_code);
    if (exit_request_failure_)
      return fail(*exit_request_failure_);
    return {};
  }

  void exit_now(int exit_code) override {
    std::lock_guard lock(mutex_);
    immediate_exits_.push_back(exit_code);
  }

  platform::Desktop& desktop() override { return desktop_; }
  FakeDesktop& fake_desktop() { return desktop_; }

  // Every later request_exit fails with `text`.
  void refuse_exit_requests(std::string text) {
    std::lock_guard lock(mutex_);
    exit_request_failure_ = std::move(text);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<int> exit_requests() const {
    std::lock_guard lock(mutex_);
    return exit_requests_;
  }
  std::vector<int> immediate_exits() const {
    std::lock_guard lock(mutex_);
    return immediate_exits_;
  }

private:
  mutable std::mutex mutex_;
  FakeDesktop desktop_;
  std::vector<Event> events_;
  std::vector<int> exit_requests_;
  std::vector<int> immediate_exits_;
  std::optional<std::string> exit_request_failure_;
  std::optional<std::string> event_refusal_;
};

} // namespace kavro::testing
