#pragma once

// Time as the system reads and writes it: a UTC wall clock and a monotonic clock behind one
// interface, so that code which stamps or waits can be handed a test clock, and the RFC 3339
// text that every stored record uses.

#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kavro {

// A point of UTC wall-clock time with nanosecond resolution.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using MonotonicTime = std::chrono::steady_clock::time_point;

class Clock {
public:
  virtual ~Clock() = default;
  virtual WallTime now_utc() const = 0;
  virtual MonotonicTime now_monotonic() const = 0;
  // Blocks the calling thread for `duration` of this clock's time.
  virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
};

// The machine's clocks; system_clock() is the one process-wide instance.
class SystemClock final : public Clock {
public:
  WallTime now_utc() const override;
  MonotonicTime now_monotonic() const override;
  void sleep_for(std::chrono::nanoseconds duration) const override;
};

const Clock& system_clock();

// A clock for tests: time stands still until advanced, and sleep_for advances both clocks by
// the duration at once instead of waiting. Safe to use from several threads.
class ManualClock final : public Clock {
public:
  explicit ManualClock(WallTime start = WallTime{});

  WallTime now_utc() const override;
  MonotonicTime now_monotonic() const override;
  void sleep_for(std::chrono::nanoseconds duration) const override;

  void advance(std::chrono::nanoseconds duration);
  // Moves the wall clock only (the monotonic clock never goes back).
  void set_utc(WallTime time);

private:
  mutable std::mutex mutex_;
  WallTime wall_;
  mutable std::chrono::nanoseconds elapsed_{0};
};

// Milliseconds since 1970-01-01T00:00:00Z, rounded towards the past.
std::int64_t unix_millis(WallTime time);
std::int64_t now_unix_millis(const Clock& clock = system_clock());

// How many digits of the second's fraction RFC 3339 text carries. AutoSi writes none when the
// fraction is zero, else 3, 6 or 9 digits: the fewest that hold it exactly.
enum class SecondsFormat { Seconds, Millis, Micros, Nanos, AutoSi };

// "2026-12-15T03:25:06.123456789+00:00": UTC, always the numeric offset "+00:00", never "Z".
std::string format_rfc3339(WallTime time, SecondsFormat format = SecondsFormat::AutoSi);
std::string now_rfc3339(const Clock& clock = system_clock());

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" and gives the UTC instant. The
// separator may be "T", "t" or a blank, the offset "Z" or "z"; second 60 (a leap second) counts
// as the last second of its minute plus one. Fraction digits past the ninth are ignored.
Result<WallTime> parse_rfc3339(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" in the machine's local time zone, for log lines read by people.
std::string format_local_datetime(WallTime time);

} // namespace kavro
