/*
 * Limits how many capture starts run at once and adapts that limit to how they end.
 * admit_capture_start() takes a slot under the mutex or sleeps until the version channel changes,
 * then checks again. The admission it returns gives the slot back through release(), which updates
 * penalty and streak, recomputes the limit and wakes the waiting starts. Counters, version and
 * waiting count are all guarded by the gate's mutex.
 */
#include "host/capture/detail/start_gate.hpp"

#include <algorithm>

namespace kavro::host {
namespace {

namespace asio = boost::asio;

constexpr std::uint32_t kInitialCapacity = 6;
constexpr std::uint32_t kLowestLimit = 2;
// A run of this many successes without a failure lowers the penalty by one.
constexpr std::uint32_t kStreakForRecovery = 15;

// Capacity 6 with penalty 1 gives 5, and with penalty 5 gives 1, which is raised to 2. The floor
// also holds for a capacity of 0 or 1. Comparing first keeps the unsigned subtraction from
// wrapping.
std::uint32_t effective_limit(const CaptureStartGateCounters& counters) {
  const std::uint32_t lowered =
      counters.capacity > counters.penalty ? counters.capacity - counters.penalty : 0;
  return std::max(lowered, kLowestLimit);
}

} // namespace

CaptureStartGate::CaptureStartGate() : released_(async::watch::channel<std::uint64_t>(0).first) {
  counters_.capacity = kInitialCapacity;
  counters_.limit = kInitialCapacity;
}

CaptureStartGateCounters CaptureStartGate::counters() const {
  const std::lock_guard lock(mutex_);
  return counters_;
}

CaptureStartGate::WaitingStart::WaitingStart(CaptureStartGate& gate) : gate(gate) {
  const std::lock_guard lock(gate.mutex_);
  ++gate.waiting_;
}

CaptureStartGate::WaitingStart::~WaitingStart() {
  const std::lock_guard lock(gate.mutex_);
  --gate.waiting_;
}

std::size_t CaptureStartGate::waiting_starts() const {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

void CaptureStartGate::set_capacity(std::uint32_t capacity) {
  const std::lock_guard lock(mutex_);
  counters_.capacity = capacity;
  counters_.limit = effective_limit(counters_);
  // A larger capacity can open slots without any release, so waiting starts are woken here too. A
  // smaller one stops no running start; it only holds back new ones.
  released_.send(++version_);
}

void CaptureStartGate::release(Verdict verdict) {
  const std::lock_guard lock(mutex_);
  auto& c = counters_;
  c.in_flight = c.in_flight > 0 ? c.in_flight - 1 : 0;
  switch (verdict) {
  case Verdict::success:
    // The streak is counted up before the comparison, so the sixteenth success in a row lowers the
    // penalty and starts a new streak.
    if (++c.success_streak > kStreakForRecovery) {
      c.success_streak = 0;
      c.penalty = c.penalty > 0 ? c.penalty - 1 : 0;
    }
    break;
  case Verdict::failure:
    c.success_streak = 0;
    // The cap is one below the capacity: 5 for a capacity of 6, and 0 for a capacity of 0 or 1.
    c.penalty = std::min(c.penalty + 1, c.capacity > 0 ? c.capacity - 1 : 0);
    break;
  case Verdict::none:
    break;
  }
  c.limit = effective_limit(c);
  released_.send(++version_);
}

asio::awaitable<CaptureStartAdmission> admit_capture_start(std::shared_ptr<CaptureStartGate> gate) {
  for (;;) {
    async::watch::Receiver<std::uint64_t> wake;
    {
      const std::lock_guard lock(gate->mutex_);
      wake = gate->released_.subscribe();
      if (gate->counters_.in_flight < gate->counters_.limit) {
        ++gate->counters_.in_flight;
        co_return CaptureStartAdmission(std::move(gate));
      }
    }
    // Built only after the block above has released the mutex, because its constructor and
    // destructor lock the same one.
    const CaptureStartGate::WaitingStart waiting(*gate);
    (void)co_await wake.changed();
  }
}

CaptureStartAdmission& CaptureStartAdmission::operator=(CaptureStartAdmission&& other) noexcept {
  if (this != &other) {
    // The slot held so far goes back without a verdict before the other one is taken over;
    // otherwise it would stay counted in flight.
    if (gate_)
      gate_->release(CaptureStartGate::Verdict::none);
    gate_ = std::move(other.gate_);
  }
  return *this;
}

CaptureStartAdmission::~CaptureStartAdmission() {
  if (gate_)
    gate_->release(CaptureStartGate::Verdict::none);
}

void release_capture_start_gate_after_success(CaptureStartAdmission& admission) {
  // Moving the pointer out empties the admission, so its destructor, or a second call, releases
  // nothing more.
  if (auto gate = std::move(admission.gate_))
    gate->release(CaptureStartGate::Verdict::success);
}

void release_capture_start_gate_after_failure(CaptureStartAdmission& admission) {
  if (auto gate = std::move(admission.gate_))
    gate->release(CaptureStartGate::Verdict::failure);
}

} // namespace kavro::host
