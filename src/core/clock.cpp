/*
 * Turns instants into RFC 3339 text and back, and supplies a real clock and a hand-driven one. For
 * parsing, a cursor eats the text from the left: parse_rfc3339 calls its reads in the order the
 * parts appear, and the first failure ends the parse. For formatting, an instant is split by
 * rounding towards the past, so the date, time and fraction agree before 1970 too. The manual
 * clock derives both its times from one elapsed amount under a mutex.
 */
#include "core/clock.hpp"

#include <array>
#include <ctime>
#include <fmt/format.h>
#include <thread>

namespace kavro {
namespace {

using std::chrono::nanoseconds;

// Parse failures, worded as the common date-time parsers word them.
constexpr std::string_view kInvalidCharacters = "input contains invalid characters";
constexpr std::string_view kPrematureEnd = "premature end of input";
constexpr std::string_view kTrailingInput = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// A cursor over the text being parsed; each read reports the first fault it meets.
class Scanner {
public:
  // Only a view is kept, so the text must outlive the scanner.
  explicit Scanner(std::string_view text) : rest_(text) {}

  std::string_view rest() const { return rest_; }
  // Needs a non-empty rest; callers look at the front character first.
  void skip() { rest_.remove_prefix(1); }

  // Both bounds are inclusive.
  struct Field {
    std::size_t width;
    int low;
    int high;
  };

  // Three fields of fixed width joined by `separator` ("2026-12-15", "03:25:06"), each checked
  // against its range as soon as it is read.
  Result<std::array<int, 3>> fields(const std::array<Field, 3>& specs, char separator) {
    std::array<int, 3> values{};
    for (std::size_t i = 0; i < specs.size(); ++i) {
      if (i > 0) {
        if (auto joined = expect(separator); !joined)
          return fail(joined.error());
      }
      const auto value = number(specs[i].width);
      if (!value)
        return fail(value.error());
      // Checking here, before the next separator is wanted, makes "2026-13" out of range rather
      // than a premature end.
      if (*value < specs[i].low || *value > specs[i].high) {
        return fail(kOutOfRange);
      }
      values[i] = *value;
    }
    return values;
  }

  // Exactly `width` digits.
  Result<int> number(std::size_t width) {
    // Length is tested before content, so "2x" read at width 4 is a premature end, not an invalid
    // character.
    if (rest_.size() < width)
      return fail(kPrematureEnd);
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (!is_digit(rest_[i]))
        return fail(kInvalidCharacters);
      value = value * 10 + (rest_[i] - '0');
    }
    // The cursor moves only once every digit has passed.
    rest_.remove_prefix(width);
    return value;
  }

  Status expect(char wanted) {
    if (rest_.empty())
      return fail(kPrematureEnd);
    if (rest_.front() != wanted)
      return fail(kInvalidCharacters);
    rest_.remove_prefix(1);
    return {};
  }

  // One or more digits of a second's fraction as nanoseconds; digits past the ninth are skipped.
  Result<std::int64_t> fraction() {
    if (rest_.empty())
      return fail(kPrematureEnd);
    if (!is_digit(rest_.front()))
      return fail(kInvalidCharacters);
    std::int64_t value = 0;
    std::size_t digits = 0;
    // Digits past the ninth are still counted, so that they are consumed below, but they leave the
    // value alone: the fraction is cut, not rounded.
    for (; digits < rest_.size() && is_digit(rest_[digits]); ++digits) {
      if (digits < 9)
        value = value * 10 + (rest_[digits] - '0');
    }
    // Pads short fractions to nanoseconds: "5" has one digit, so eight multiplications give
    // 500,000,000.
    for (std::size_t scale = digits; scale < 9; ++scale)
      value *= 10;
    rest_.remove_prefix(digits);
    return value;
  }

  // "Z", "z", or a sign ("+", "-" or U+2212 MINUS SIGN), two digits of hours, ":", two digits
  // of minutes; the result in seconds east of UTC.
  Result<int> offset() {
    if (rest_.empty())
      return fail(kPrematureEnd);
    if (rest_.front() == 'Z' || rest_.front() == 'z') {
      rest_.remove_prefix(1);
      return 0;
    }
    int sign = 1;
    if (rest_.front() == '+') {
      rest_.remove_prefix(1);
    } else if (rest_.front() == '-') {
      sign = -1;
      rest_.remove_prefix(1);
    } else if (rest_.starts_with("\u2212")) {
      sign = -1;
      // The minus sign takes several bytes in UTF-8, so the whole sequence is removed, not one
      // char.
      rest_.remove_prefix(std::string_view("\u2212").size());
    } else {
      return fail(kInvalidCharacters);
    }
    auto hours = number(2);
    if (!hours)
      return fail(hours.error());
    if (auto colon = expect(':'); !colon)
      return fail(colon.error());
    if (rest_.size() < 2)
      return fail(kPrematureEnd);
    if (!is_digit(rest_[0]) || !is_digit(rest_[1]))
      return fail(kInvalidCharacters);
    // The tens digit alone settles the range, since any units digit is fine after 0 to 5.
    if (rest_[0] > '5')
      return fail(kOutOfRange);
    const int minutes = (rest_[0] - '0') * 10 + (rest_[1] - '0');
    rest_.remove_prefix(2);
    // Hours are judged last, so "+24:0x" fails for its invalid character, not its range.
    if (*hours > 23)
      return fail(kOutOfRange);
    // "-05:30" gives -(18000 + 1800) = -19800.
    return sign * (*hours * 3600 + minutes * 60);
  }

private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  std::string_view rest_;
};

std::string format_date_time(WallTime time, char separator) {
  // Flooring keeps the time of day non-negative: one nanosecond before the epoch falls on
  // 1969-12-31 at 23:59:59, where truncation would pick 1970-01-01.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::seconds>(time - day)};
  const int year = static_cast<int>(date.year());
  // Years outside 0000-9999 carry a sign, as RFC 3339's extended form writes them.
  const std::string year_text =
      (year >= 0 && year <= 9999) ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
  return fmt::format("{}-{:02}-{:02}{}{:02}:{:02}:{:02}", year_text,
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     separator, clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

// Expects nanos from 0 to 999,999,999, which the floor in format_rfc3339 ensures.
std::string format_fraction(std::int64_t nanos, SecondsFormat format) {
  if (format == SecondsFormat::AutoSi) {
    if (nanos == 0)
      return "";
    // The coarsest unit is tried first: 120,000,000 gives ".120", while 1,500 fails both divisions
    // and gives ".000001500".
    if (nanos % 1'000'000 == 0)
      return fmt::format(".{:03}", nanos / 1'000'000);
    if (nanos % 1'000 == 0)
      return fmt::format(".{:06}", nanos / 1'000);
    return fmt::format(".{:09}", nanos);
  }
  switch (format) {
  case SecondsFormat::Millis:
    // Division truncates, so 999,999,999 becomes ".999" and never has to carry into the seconds
    // already written.
    return fmt::format(".{:03}", nanos / 1'000'000);
  case SecondsFormat::Micros:
    return fmt::format(".{:06}", nanos / 1'000);
  case SecondsFormat::Nanos:
    return fmt::format(".{:09}", nanos);
  default:
    return "";
  }
}

} // namespace

WallTime SystemClock::now_utc() const {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

MonotonicTime SystemClock::now_monotonic() const {
  return std::chrono::steady_clock::now();
}

void SystemClock::sleep_for(nanoseconds duration) const {
  std::this_thread::sleep_for(duration);
}

const Clock& system_clock() {
  // Built once, on the first call, even when several threads race to it.
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(WallTime start) : wall_(start) {}

WallTime ManualClock::now_utc() const {
  std::lock_guard lock(mutex_);
  return wall_ + elapsed_;
}

MonotonicTime ManualClock::now_monotonic() const {
  std::lock_guard lock(mutex_);
  // Counts from the steady clock's epoch, whatever wall time the clock was started with.
  return MonotonicTime{} + std::chrono::duration_cast<MonotonicTime::duration>(elapsed_);
}

void ManualClock::sleep_for(nanoseconds duration) const {
  // Ignoring zero and negative durations is what keeps monotonic time from going back; advance()
  // inherits this.
  if (duration <= nanoseconds::zero())
    return;
  std::lock_guard lock(mutex_);
  elapsed_ += duration;
}

void ManualClock::advance(nanoseconds duration) {
  sleep_for(duration);
}

void ManualClock::set_utc(WallTime time) {
  std::lock_guard lock(mutex_);
  // Subtracting the elapsed time cancels what now_utc() adds: with 5 s elapsed, setting 100 s
  // stores 95 s and reads back as 100 s.
  wall_ = time - elapsed_;
}

std::int64_t unix_millis(WallTime time) {
  // One nanosecond before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

std::int64_t now_unix_millis(const Clock& clock) {
  return unix_millis(clock.now_utc());
}

std::string format_rfc3339(WallTime time, SecondsFormat format) {
  const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(time);
  // Never negative, because whole_seconds is floored: at -1 ns the second is -1 and nanos is
  // 999,999,999.
  const std::int64_t nanos = (time - whole_seconds).count();
  return format_date_time(time, 'T') + format_fraction(nanos, format) + "+00:00";
}

std::string now_rfc3339(const Clock& clock) {
  return format_rfc3339(clock.now_utc());
}

Result<WallTime> parse_rfc3339(std::string_view text) {
  Scanner scan(text);
  // The day is only held to 1 to 31 here; its fit to the month is checked once the whole text is
  // read.
  const auto date_fields = scan.fields({{{4, 0, 9999}, {2, 1, 12}, {2, 1, 31}}}, '-');
  if (!date_fields)
    return fail(date_fields.error());
  const auto [year, month, day] = *date_fields;
  if (scan.rest().empty())
    return fail(kPrematureEnd);
  const char separator = scan.rest().front();
  if (separator != 'T' && separator != 't' && separator != ' ') {
    return fail(kInvalidCharacters);
  }
  scan.skip();
  // Second 60 is a leap second.
  const auto time_fields = scan.fields({{{2, 0, 23}, {2, 0, 59}, {2, 0, 60}}}, ':');
  if (!time_fields)
    return fail(time_fields.error());
  const auto [hour, minute, second] = *time_fields;
  std::int64_t nanos = 0;
  // The fraction is optional, but a dot must be followed by at least one digit.
  if (scan.rest().starts_with('.')) {
    scan.skip();
    const auto fraction = scan.fraction();
    if (!fraction)
      return fail(fraction.error());
    nanos = *fraction;
  }
  // The offset is mandatory: text that stops after the seconds is a premature end.
  const auto offset = scan.offset();
  if (!offset)
    return fail(offset.error());
  if (!scan.rest().empty())
    return fail(kTrailingInput);

  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Catches days such as 30 February, which passed the field ranges.
  if (!date.ok())
    return fail(kOutOfRange);
  // A leap second is held as one second more after :59, never as a second field of 60.
  const int stored_second = second == 60 ? 59 : second;
  // 23:59:60.5 becomes 23:59:59 plus 1,500,000,000 ns, which is 00:00:00.5 of the next day.
  if (second == 60)
    nanos += 1'000'000'000;
  const WallTime local = std::chrono::sys_days{date} + std::chrono::hours(hour) +
                         std::chrono::minutes(minute) + std::chrono::seconds(stored_second) +
                         nanoseconds(nanos);
  // Local time runs ahead of UTC for eastern offsets, so 10:00+02:00 becomes 08:00 UTC.
  return local - std::chrono::seconds(*offset);
}

std::string format_local_datetime(WallTime time) {
  // Floored to whole seconds first, so the conversion to time_t has no fraction left to round.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::floor<std::chrono::seconds>(time)));
  std::tm local{};
  // If the zone conversion fails, the UTC time is written instead, in the same layout.
  if (localtime_r(&seconds, &local) == nullptr)
    return format_date_time(time, ' ');
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, length);
}

} // namespace kavro
