/*
 * Checks the writing and parsing of RFC 3339 times, the rounding to Unix milliseconds, and the
 * manual and system clocks. Most time cases are built on kBase, so the expected texts differ from
 * one another only in fraction, offset or a known shift. The parser's results are checked by
 * writing them out again in UTC. The local time case changes the TZ variable of the whole process
 * and has to put it back before it ends.
 */
#include "core/clock.hpp"
#include "tests/support/waiting.hpp"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace kavro {
namespace {

using namespace std::chrono_literals;

// 2026-12-15T03:25:06Z
constexpr WallTime kBase = WallTime{std::chrono::seconds(1797305106)};

// The fraction grows in steps of three digits: none, 3, 6 or 9. So 100ms is written ".100" and not
// ".1", and 123456700ns needs all nine digits although it ends in zeros.
TEST(Rfc3339, writes_utc_with_a_numeric_offset_and_the_fewest_fraction_digits) {
  struct Case {
    std::chrono::nanoseconds fraction;
    std::string_view expected;
  };
  const Case cases[] = {
      {0ns, "2026-12-15T03:25:06+00:00"},
      {123ms, "2026-12-15T03:25:06.123+00:00"},
      {100ms, "2026-12-15T03:25:06.100+00:00"},
      {123456us, "2026-12-15T03:25:06.123456+00:00"},
      {123456700ns, "2026-12-15T03:25:06.123456700+00:00"},
      {123456789ns, "2026-12-15T03:25:06.123456789+00:00"},
      {1ns, "2026-12-15T03:25:06.000000001+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_rfc3339(kBase + c.fraction), c.expected);
    EXPECT_EQ(parse_rfc3339(c.expected).value(), kBase + c.fraction);
  }
  // A time before 1970 has to be split by rounding down: -1ns is second -1 plus 999999999ns.
  // Rounding towards zero would give second 0 and a negative fraction.
  EXPECT_EQ(format_rfc3339(WallTime{} - 1ns), "1969-12-31T23:59:59.999999999+00:00");
}

// The digits after the cut tell truncation from rounding: .123456789 rounded to micros would end
// in 457, but 456 is expected. The last line shows that a fixed format writes its zeros even for a
// whole second.
TEST(Rfc3339, fixed_fraction_formats_truncate_to_their_digits) {
  const WallTime time = kBase + 123456789ns;
  EXPECT_EQ(format_rfc3339(time, SecondsFormat::Seconds), "2026-12-15T03:25:06+00:00");
  EXPECT_EQ(format_rfc3339(time, SecondsFormat::Millis), "2026-12-15T03:25:06.123+00:00");
  EXPECT_EQ(format_rfc3339(time, SecondsFormat::Micros), "2026-12-15T03:25:06.123456+00:00");
  EXPECT_EQ(format_rfc3339(kBase, SecondsFormat::Nanos), "2026-12-15T03:25:06.000000000+00:00");
}

// The offset is subtracted to reach UTC: 20:00 at -05:00 is 01:00 of the next day, here also of
// the next year. Digits past the ninth are dropped, and second 60 rolls over into the next minute.
TEST(Rfc3339, parses_offsets_to_utc_across_day_month_and_year_boundaries) {
  struct Case {
    std::string_view input;
    std::string_view utc;
  };
  // The literal with U+2212 is split in two because a hex escape takes in every hex digit that
  // follows it, and would swallow the "01" of the offset.
  const Case cases[] = {
      {"2026-12-15T03:25:06Z", "2026-12-15T03:25:06+00:00"},
      {"2026-12-15t03:25:06z", "2026-12-15T03:25:06+00:00"},
      {"2026-12-15 03:25:06+00:00", "2026-12-15T03:25:06+00:00"},
      {"2026-12-15T03:25:06-00:00", "2026-12-15T03:25:06+00:00"},
      {"2026-12-15T08:55:06+05:30", "2026-12-15T03:25:06+00:00"},
      {"2025-12-31T20:00:00-05:00", "2026-01-01T01:00:00+00:00"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00+00:00"},
      {"2024-03-01T01:00:00+02:00", "2024-02-29T23:00:00+00:00"}, // leap year
      {"2023-03-01T01:00:00+02:00", "2023-02-28T23:00:00+00:00"},
      {"2026-12-15T03:25:06.5+23:59", "2026-12-14T03:26:06.500+00:00"},
      {"2026-12-15T03:25:06\xE2\x88\x92"
       "01:00",
       "2026-12-15T04:25:06+00:00"}, // U+2212
      {"2026-12-15T03:25:06.1234567891Z", "2026-12-15T03:25:06.123456789+00:00"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00+00:00"}, // leap second
      {"2026-07-01T12:00:00.000Z", "2026-07-01T12:00:00+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = parse_rfc3339(c.input);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(format_rfc3339(*parsed), c.utc);
  }
}

// The reason tells how the text fails: it stops too early, has a wrong character in some place,
// goes on after a complete time, or has a field beyond its range. "+00" stops before its minutes,
// whereas "+0000" has a digit where the colon belongs. Second 61 is refused although 60 is
// accepted above, and offset hour 24 although +23:59 is accepted.
TEST(Rfc3339, refuses_text_outside_the_grammar) {
  struct Case {
    std::string_view input;
    std::string_view reason;
  };
  const Case cases[] = {
      {"2026-12-15T03:25:06", "premature end of input"},
      {"2026-12-15", "premature end of input"},
      {"2026-12-15T03:25:06.", "premature end of input"},
      {"2026-12-15T03:25:06+00", "premature end of input"},
      {"2026-12-15T03:25:06+0000", "input contains invalid characters"},
      {"2026-12-15T03:25:06.Z", "input contains invalid characters"},
      {"2026-12-15x03:25:06Z", "input contains invalid characters"},
      {" 2026-12-15T03:25:06Z", "input contains invalid characters"},
      {"26-12-15T03:25:06Z", "input contains invalid characters"},
      {"+2026-12-15T03:25:06Z", "input contains invalid characters"},
      {"2026-12-15T3:25:06Z", "input contains invalid characters"},
      {"2026-12-15T03:25:06 UTC", "input contains invalid characters"},
      {"2026-12-15T03:25:06Z ", "trailing input"},
      {"2026-12-15T03:25:06+00:00:00", "trailing input"},
      {"2026-13-01T00:00:00Z", "input is out of range"},
      {"2026-02-30T00:00:00Z", "input is out of range"},
      {"2025-02-29T00:00:00Z", "input is out of range"},
      {"2026-12-15T24:00:00Z", "input is out of range"},
      {"2026-12-15T03:60:00Z", "input is out of range"},
      {"2026-12-15T03:25:61Z", "input is out of range"},
      {"2026-12-15T03:25:06+24:00", "input is out of range"},
      {"2026-12-15T03:25:06+05:60", "input is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    const auto parsed = parse_rfc3339(c.input);
    ASSERT_FALSE(parsed.has_value());
    // The whole message is compared, so adding any detail to it breaks these cases.
    EXPECT_EQ(parsed.error().message, c.reason);
  }
}

// Rounding is downwards, not towards zero: one nanosecond before the epoch is -1, not 0.
TEST(Clock, unix_millis_rounds_towards_the_past) {
  EXPECT_EQ(unix_millis(WallTime{1500ms}), 1500);
  EXPECT_EQ(unix_millis(WallTime{1500999us}), 1500);
  EXPECT_EQ(unix_millis(WallTime{} - 1ns), -1);
  EXPECT_EQ(unix_millis(kBase), 1797305106000);
}

TEST(Clock, manual_clock_moves_only_when_told_and_sleeps_without_waiting) {
  ManualClock clock(kBase);
  // Time is read and slept through the const base, as code that is handed a clock does it; only
  // the test moves the manual clock by its own type.
  const Clock& any = clock;
  const MonotonicTime start = any.now_monotonic();
  EXPECT_EQ(any.now_utc(), kBase);

  const auto real_start = std::chrono::steady_clock::now();
  any.sleep_for(3600s); // an hour of test time passes at once
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, kavro::testing::kHang);
  EXPECT_EQ(any.now_monotonic() - start, 3600s);
  // The sleep moved both clocks by the same hour.
  EXPECT_EQ(any.now_utc(), kBase + 3600s);
  EXPECT_EQ(now_unix_millis(any), unix_millis(kBase + 3600s));

  clock.set_utc(kBase - 24h); // the wall clock may jump back; the monotonic one never does
  clock.advance(1s);
  EXPECT_EQ(any.now_utc(), kBase - 24h + 1s);
  // 3600s of sleep and 1s of advance: setting the wall clock a day back left no trace here.
  EXPECT_EQ(any.now_monotonic() - start, 3601s);
  EXPECT_EQ(now_rfc3339(any), "2026-12-14T03:25:07+00:00");
}

TEST(Clock, system_clock_reads_the_current_time) {
  const auto before = std::chrono::system_clock::now();
  const WallTime now = system_clock().now_utc();
  // The reading taken first is the lower bound; the cast gives both sides the same nanosecond
  // unit.
  EXPECT_GE(now, std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
  EXPECT_TRUE(parse_rfc3339(now_rfc3339()).has_value());
}

TEST(Clock, local_datetime_uses_the_time_zone_of_the_machine) {
  // A POSIX zone rule needs no zone database: eight hours east of UTC.
  const char* previous = std::getenv("TZ");
  // The text is copied because the pointer from getenv may no longer be valid once setenv changes
  // the variable.
  const std::string saved = previous != nullptr ? previous : "";
  // POSIX counts offsets west of UTC as positive, so "-8" means UTC+8.
  setenv("TZ", "CST-8", 1);
  tzset();
  // 03:25:06 plus eight hours is 11:25:06, and the 999ms are cut off, not rounded up. EXPECT is
  // used here so that a failure still reaches the restoring of TZ below.
  EXPECT_EQ(format_local_datetime(kBase + 999ms), "2026-12-15 11:25:06");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(format_local_datetime(kBase), "2026-12-15 03:25:06");
  // A variable that was not set is removed again, since an empty TZ does not mean the same as
  // none. The last tzset makes the C library take up the restored value for later tests.
  if (previous != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

} // namespace
} // namespace kavro
