/*
 * Gives each phone a home runtime and counts the places held on it. take() picks the runtime for a
 * new phone and adds a place; a Place gives its own back when it is destroyed or assigned over.
 * One mutex guards both the homes and the phone counts, so the two stay in step.
 */
#include "host/capture/detail/capture_homes.hpp"

#include <algorithm>
#include <iterator>

namespace kavro::host {

CaptureHomes::Place& CaptureHomes::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    leave();
    homes_ = std::move(other.homes_);
    serial_ = std::move(other.serial_);
    runtime_ = other.runtime_;
  }
  return *this;
}

void CaptureHomes::Place::leave() noexcept {
  // Moving the pointer out makes a second call do nothing, and a moved-from Place gives nothing
  // back.
  if (auto homes = std::move(homes_))
    homes->leave(serial_);
}

CaptureHomes::CaptureHomes(async::SingleThreadRuntimes& runtimes)
    : runtimes_(runtimes), phones_(runtimes.size(), 0) {}

CaptureHomes::Place CaptureHomes::take(std::string_view serial) {
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    auto [found, added] = homes_.try_emplace(std::string(serial));
    if (added) {
      // The first of equal counts wins: with 1, 0, 0 the phone goes to index 1.
      found->second.runtime = static_cast<std::size_t>(
          std::distance(phones_.begin(), std::ranges::min_element(phones_)));
      ++phones_[found->second.runtime];
    }
    ++found->second.places;
    index = found->second.runtime;
  }
  // Outside the lock: the set starts its threads on the first ask.
  return Place(shared_from_this(), std::string(serial), runtimes_.at(index));
}

std::vector<std::size_t> CaptureHomes::phone_counts() const {
  std::lock_guard lock(mutex_);
  return phones_;
}

void CaptureHomes::leave(const std::string& serial) noexcept {
  std::lock_guard lock(mutex_);
  auto found = homes_.find(serial);
  // While other places remain, the phone keeps its runtime and still counts there once.
  if (found == homes_.end() || --found->second.places != 0)
    return;
  --phones_[found->second.runtime];
  homes_.erase(found);
}

} // namespace kavro::host
