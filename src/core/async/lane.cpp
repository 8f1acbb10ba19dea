#include "core/async/lane.hpp"

#include "core/async/task.hpp"

#include <deque>
#include <optional>
#include <utility>

namespace kavro::async {
namespace detail {

struct LaneState {
  explicit LaneState(std::size_t bound) : bound(bound) {}

  const std::size_t bound;
  std::mutex mutex;
  std::deque<LaneWork> waiting;
  bool running = false;
  bool closed = false;
};

namespace {

// A run that ends otherwise than by running dry (an abort, an exception) leaves the lane idle,
// so that the next push starts a new run.
class RunningMark {
public:
  explicit RunningMark(LaneState& state) : state_(state) {}
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  ~RunningMark() {
    if (ran_dry)
      return;
    std::lock_guard lock(state_.mutex);
    state_.running = false;
  }

  bool ran_dry = false;

private:
  LaneState& state_;
};

// The next item; none when the lane ran dry or was closed, and then the lane is idle under the
// same lock, so that a push right after it starts a new run rather than count on this one.
std::optional<LaneWork> take_next(LaneState& state) {
  std::lock_guard lock(state.mutex);
  if (state.closed || state.waiting.empty()) {
    state.running = false;
    return std::nullopt;
  }
  std::optional<LaneWork> next(std::move(state.waiting.front()));
  state.waiting.pop_front();
  return next;
}

boost::asio::awaitable<void> run_lane(std::shared_ptr<LaneState> state) {
  RunningMark mark(*state);
  while (auto next = take_next(*state)) {
    auto running = next->run();
    co_await std::move(running);
  }
  mark.ran_dry = true;
}

} // namespace
} // namespace detail

Lane::Lane(std::size_t bound) : state_(std::make_shared<detail::LaneState>(bound)) {}

Lane::~Lane() {
  close();
}

void Lane::push(Runtime& runtime, LaneWork work) {
  std::optional<LaneWork> pushed_out;
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed)
      return;
    if (state_->waiting.size() >= state_->bound && !state_->waiting.empty()) {
      pushed_out.emplace(std::move(state_->waiting.front()));
      state_->waiting.pop_front();
    }
    state_->waiting.push_back(std::move(work));
    start = !std::exchange(state_->running, true);
  }
  if (pushed_out && pushed_out->superseded)
    pushed_out->superseded();
  if (start)
    spawn(runtime, detail::run_lane(state_)).detach();
}

void Lane::close() {
  // Told and destroyed after the unlock: an item may own what takes this lane's lock.
  std::deque<LaneWork> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->waiting);
  }
  for (auto& work : dropped) {
    if (work.dropped)
      work.dropped();
  }
}

std::size_t Lane::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

bool Lane::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.empty() && !state_->running;
}

void Lanes::push(Runtime& runtime, const std::string& target, LaneWork work) {
  Lane* lane = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto& entry = lanes_[target];
    if (!entry)
      entry = std::make_unique<Lane>(bound_);
    lane = entry.get();
  }
  lane->push(runtime, std::move(work));
}

std::size_t Lanes::size() const {
  std::lock_guard lock(mutex_);
  return lanes_.size();
}

bool Lanes::idle(const std::string& target) const {
  std::lock_guard lock(mutex_);
  const auto found = lanes_.find(target);
  return found == lanes_.end() || found->second->idle();
}

} // namespace kavro::async
