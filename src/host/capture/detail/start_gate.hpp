#pragma once

// Admission of video stream starts: at most `limit` starts between admission and release, the
// limit lowered by failed starts (never below 2) and raised again by runs of 16 successes.

#include "core/async/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kavro::host {

struct CaptureStartGateCounters {
  std::uint32_t in_flight = 0;
  std::uint32_t limit = 6;
  std::uint32_t capacity = 6;
  std::uint32_t penalty = 0;
  std::uint32_t success_streak = 0;
  friend bool operator==(const CaptureStartGateCounters&,
                         const CaptureStartGateCounters&) = default;
};

class CaptureStartAdmission;

class CaptureStartGate {
public:
  CaptureStartGate();

  // The device watcher sizes the gate by the number of phones it knows.
  void set_capacity(std::uint32_t capacity);

  [[nodiscard]] CaptureStartGateCounters counters() const;
  // Starts queued for a slot: how a caller knows a start is held back rather than guessing.
  [[nodiscard]] std::size_t waiting_starts() const;

  // Counts one admitted start out; only admissions call it.
  enum class Verdict { success, failure, none };
  void release(Verdict verdict);

private:
  friend boost::asio::awaitable<CaptureStartAdmission>
  admit_capture_start(std::shared_ptr<CaptureStartGate> gate);

  // One start queued for a slot, counted out however its wait ends (a cancelled start too).
  struct WaitingStart {
    explicit WaitingStart(CaptureStartGate& gate);
    WaitingStart(const WaitingStart&) = delete;
    WaitingStart& operator=(const WaitingStart&) = delete;
    ~WaitingStart();
    CaptureStartGate& gate;
  };

  mutable std::mutex mutex_;
  CaptureStartGateCounters counters_;
  // The notifier: every release bumps the version and so wakes every waiting start.
  async::watch::Sender<std::uint64_t> released_;
  std::uint64_t version_ = 0;
  std::size_t waiting_ = 0;
};

// One admitted start. Released exactly once: with a verdict, or without one when dropped (a run
// cancelled between admission and release), which gives the slot back and leaves the penalty
// and the streak as they are.
class CaptureStartAdmission {
public:
  CaptureStartAdmission() = default;
  explicit CaptureStartAdmission(std::shared_ptr<CaptureStartGate> gate) : gate_(std::move(gate)) {}
  CaptureStartAdmission(CaptureStartAdmission&& other) noexcept : gate_(std::move(other.gate_)) {}
  CaptureStartAdmission& operator=(CaptureStartAdmission&& other) noexcept;
  CaptureStartAdmission(const CaptureStartAdmission&) = delete;
  CaptureStartAdmission& operator=(const CaptureStartAdmission&) = delete;
  ~CaptureStartAdmission();

  [[nodiscard]] bool holds_slot() const { return gate_ != nullptr; }

private:
  friend void release_capture_start_gate_after_success(CaptureStartAdmission& admission);
  friend void release_capture_start_gate_after_failure(CaptureStartAdmission& admission);
  std::shared_ptr<CaptureStartGate> gate_;
};

// Waits for a slot of `gate`; the admission keeps the gate alive. Interest in a release is
// registered before the counters are looked at, so a release between the check and the wait is
// never lost.
boost::asio::awaitable<CaptureStartAdmission>
admit_capture_start(std::shared_ptr<CaptureStartGate> gate);
void release_capture_start_gate_after_success(CaptureStartAdmission& admission);
void release_capture_start_gate_after_failure(CaptureStartAdmission& admission);

} // namespace kavro::host
