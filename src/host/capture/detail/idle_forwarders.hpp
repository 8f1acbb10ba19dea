#pragma once

// The forwarders of one phone's video that have caught up with its capture and wait for its next
// unit. The capture's task, right after it publishes a unit, lets each of them take the unit in
// place: a unit its track has room for is written from there, in the task that completed it,
// instead of a resumption of every forwarder per unit on whichever thread is idle. Whatever a
// forwarder must do itself (a unit that waits for room, a failed write, a refresh, the end of
// the capture) wakes it, and it leaves the set before it does anything else. Only forwarders of
// the capture's own runtime join: one placed on another runtime keeps its work there.

#include "core/async/runtime.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace kavro::host {

class IdleForwarders {
public:
  class Member {
  public:
    virtual ~Member() = default;
    // From the capture's task, after a unit went to the broadcast.
    virtual void take_published_unit() = 0;
    // The capture that published to this set has ended.
    virtual void capture_ended() = 0;
  };

  explicit IdleForwarders(async::Runtime::executor_type capture_runtime) noexcept
      : capture_runtime_(capture_runtime) {}

  // False for a member of another runtime than the capture's, and once the capture has ended:
  // the member waits for its units itself.
  bool add(std::shared_ptr<Member> member, const async::Runtime::executor_type& member_runtime);
  void remove(const Member& member);
  // Called by the capture's task only, after each unit it published.
  void hand_over_published_unit();
  // Every member is told, and none is taken from now on.
  void end();
  std::size_t member_count() const;

private:
  const async::Runtime::executor_type capture_runtime_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Member>> members_;
  bool ended_ = false;
  // The members a hand-over calls, taken under the lock and called after it; kept for the next
  // unit so that a hand-over allocates nothing.
  std::vector<std::shared_ptr<Member>> handing_;
};

// Ends the set when the capture's task ends, however it ends.
class EndIdleForwardersOnExit {
public:
  explicit EndIdleForwardersOnExit(std::shared_ptr<IdleForwarders> idle) noexcept
      : idle_(std::move(idle)) {}
  EndIdleForwardersOnExit(const EndIdleForwardersOnExit&) = delete;
  EndIdleForwardersOnExit& operator=(const EndIdleForwardersOnExit&) = delete;
  ~EndIdleForwardersOnExit() {
    if (idle_)
      idle_->end();
  }

private:
  std::shared_ptr<IdleForwarders> idle_;
};

} // namespace kavro::host
