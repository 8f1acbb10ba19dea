/*
 * Members are copied or swapped out under the mutex and called after it is released, so a member
 * can leave the set from inside its own callback without deadlocking.
 */
#include "host/capture/detail/idle_forwarders.hpp"

#include <algorithm>

namespace kavro::host {

bool IdleForwarders::add(std::shared_ptr<Member> member,
                         const async::Runtime::executor_type& member_runtime) {
  if (member_runtime != capture_runtime_)
    return false;
  std::lock_guard lock(mutex_);
  if (ended_)
    return false;
  members_.push_back(std::move(member));
  return true;
}

void IdleForwarders::remove(const Member& member) {
  std::lock_guard lock(mutex_);
  std::erase_if(members_, [&](const auto& held) { return held.get() == &member; });
}

void IdleForwarders::hand_over_published_unit() {
  {
    std::lock_guard lock(mutex_);
    // The copies share ownership, so a member removed during the hand-over stays alive until its
    // call returns.
    handing_.assign(members_.begin(), members_.end());
  }
  for (const auto& member : handing_)
    member->take_published_unit();
  handing_.clear();
}

std::size_t IdleForwarders::member_count() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

void IdleForwarders::end() {
  std::vector<std::shared_ptr<Member>> told;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    // Setting the flag and emptying the list under one lock leaves no gap: a concurrent add() is
    // either told below or refused.
    told.swap(members_);
  }
  for (const auto& member : told)
    member->capture_ended();
}

} // namespace kavro::host
