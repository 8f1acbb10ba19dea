#pragma once

// A hold on the spawner: how a test shows that a caller never waits for a child's start on a
// thread that other work needs. While a hold lives, every spawn whose command it matches waits on
// the spawner as behind a start that takes that long, and goes on once the hold is dropped; other
// spawns start as ever.

#include "core/process/command.hpp"
#include "core/process/detail/spawner.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

namespace kavro::process::testing {

class SpawnHold final : detail::SpawnGate {
public:
  explicit SpawnHold(std::function<bool(const Command&)> matches) : matches_(std::move(matches)) {
    detail::add_spawn_gate(*this);
  }
  SpawnHold(const SpawnHold&) = delete;
  SpawnHold& operator=(const SpawnHold&) = delete;
  ~SpawnHold() override { detail::remove_spawn_gate(*this); }

  // The spawns it has held back so far.
  [[nodiscard]] std::size_t held() const { return held_.load(); }

private:
  bool keeps_back(const Command& command) override {
    if (!matches_(command))
      return false;
    held_.fetch_add(1);
    return true;
  }

  std::function<bool(const Command&)> matches_;
  std::atomic<std::size_t> held_{0};
};

} // namespace kavro::process::testing
