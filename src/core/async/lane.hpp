#pragma once

// Work that a remote party feeds to one target (a phone), carried out one item at a time in
// arrival order. At most `bound` items wait; one more pushes the oldest waiting item out (it is
// told so and never runs), so a flood costs a fixed amount of memory and the newest items are
// the ones kept. A task runs the lane while it has work and ends when it runs dry. Closing the
// lane (or dropping it) drops what waits, each item told so; the item being carried out
// finishes, since stopping it half-way could leave its target in a half-done state.

#include "core/async/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kavro::async {

struct LaneWork {
  // Called once, when the item's turn comes; the lane waits for its end.
  std::function<boost::asio::awaitable<void>()> run;
  // Called instead when a later item pushed this one out; may be empty.
  std::function<void()> superseded;
  // Called instead when the lane closed (or went) before the item's turn; may be empty.
  std::function<void()> dropped;
};

namespace detail {
struct LaneState;
} // namespace detail

class Lane {
public:
  explicit Lane(std::size_t bound);
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane();

  // Queues `work` behind what waits, first pushing the oldest waiting item out when `bound`
  // already wait; an idle lane starts running on `runtime`. Nothing happens once closed.
  void push(Runtime& runtime, LaneWork work);
  // Drops what waits, calling each dropped item's `dropped`, and takes nothing more.
  void close();

  std::size_t waiting() const;
  // Nothing waits and nothing runs.
  bool idle() const;

private:
  std::shared_ptr<detail::LaneState> state_;
};

// A session's lanes, one per target, each made at its target's first item and closed with the
// session.
class Lanes {
public:
  explicit Lanes(std::size_t bound) : bound_(bound) {}
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  void push(Runtime& runtime, const std::string& target, LaneWork work);

  // Targets that have a lane.
  std::size_t size() const;
  // The target's lane is idle, or it has none.
  bool idle(const std::string& target) const;

private:
  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Lane>> lanes_;
};

} // namespace kavro::async
