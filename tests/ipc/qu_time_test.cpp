/*
 * Pins down the arithmetic, order and text of time-outs, points in time and deadlines, mostly
 * through tables. Finite time-outs stay between 0 and 14400000 ms, which is four hours. An
 * infinite time-out and an undefined time both stand for "never" and turn into each other: a time
 * plus infinity is undefined, and an undefined time less a defined one is infinite.
 */
#include "ipc/qu_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ipc/qu_exception.h"

using quelt::base::QuDeadline;
using quelt::base::QuParameterError;
using quelt::base::QuTime;
using quelt::base::QuTimeout;

namespace {

// Plain ints, so that tables and calls can mix them with invalid unit numbers such as 7.
const int kSec = QuTimeout::kSeconds;
const int kMs = QuTimeout::kMilliseconds;

// Seconds are cut, not rounded: 1999 ms reads as 1. Limits apply on entry: 5000000 s would be
// 5000000000 ms, so it has to be cut to 14400 s before any multiplication in 32 bits.
TEST(qu_timeout, units_clamping_and_infinity) {
  struct case_t {
    int value;
    int unit;
    int millis;  // AsUnit in milliseconds; -1 infinite
    int seconds;
  } cases[] = {
      {0, kMs, 0, 0},
      {1999, kMs, 1999, 1},
      {2, kSec, 2000, 2},
      {-5, 7, -1, -1},  // negative is infinite before the unit is looked at
      {-1, kSec, -1, -1},
      {14401, kSec, 14400000, 14400},
      {5000000, kSec, 14400000, 14400},  // would overflow 32 bits in milliseconds
      {20000000, kMs, 14400000, 14400},
      {14400000, kMs, 14400000, 14400},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " unit " + std::to_string(c.unit));
    const QuTimeout timeout(c.value, c.unit);
    EXPECT_EQ(c.millis, timeout.AsUnit(kMs));
    EXPECT_EQ(c.seconds, timeout.AsUnit(kSec));
    EXPECT_EQ(c.millis == -1, timeout.IsInfinite());
  }
}

TEST(qu_timeout, invalid_unit_is_a_parameter_error_with_its_number) {
  try {
    // The value must not be negative here, since a negative one becomes infinite before its unit
    // is checked.
    QuTimeout(5, 7);
    FAIL() << "no exception";
  } catch (const QuParameterError& error) {
    EXPECT_STREQ("Timeout::Set: the 'Unit' parameter contains invalid value '7'", error.what());
  }
  QuTimeout timeout(5, kMs);
  EXPECT_THROW(timeout.Set(1, 2), QuParameterError);
  try {
    QuTimeout(5, kMs).AsUnit(3);
    FAIL() << "no exception";
  } catch (const QuParameterError& error) {
    EXPECT_STREQ("Timeout::AsUnit: the 'Unit' parameter contains invalid value '3'", error.what());
  }
}

// The uneven spaces are part of the format. Zero parts are left out unless all are zero: 5400500
// ms is 1 h, 30 m, no seconds and 500 ms.
TEST(qu_timeout, texts) {
  struct case_t {
    QuTimeout timeout;
    const char* text;
  } cases[] = {
      {QuTimeout(), "inf"},
      {QuTimeout(0, kMs), "0 ms"},
      {QuTimeout(250, kMs), " 250 ms"},
      {QuTimeout(1500, kMs), " 1 s 500 ms"},
      {QuTimeout(3600000, kMs), "1 h "},
      {QuTimeout(5400500, kMs), "1 h  30 m 500 ms"},
      {QuTimeout(61, kSec), " 1 m 1 s"},
  };
  for (const case_t& c : cases) EXPECT_EQ(c.text, c.timeout.ToString());
}

// Infinity reads as -1 through AsUnit, so comparing those numbers directly would wrongly put it
// below zero.
TEST(qu_timeout, order_puts_infinite_above_the_maximum) {
  EXPECT_TRUE(quelt::base::kTimeoutInfinite > quelt::base::kTimeoutMax);
  EXPECT_TRUE(QuTimeout() == quelt::base::kTimeoutInfinite);
  EXPECT_TRUE(quelt::base::kTimeoutNowait < QuTimeout(1, kMs));
  EXPECT_TRUE(QuTimeout(3, kSec) >= QuTimeout(3000, kMs));
  EXPECT_TRUE(QuTimeout(3, kSec) != QuTimeout(3001, kMs));
}

TEST(qu_timeout, arithmetic_floors_and_clamps) {
  QuTimeout a(1000, kMs);
  a -= QuTimeout(1500, kMs);
  EXPECT_EQ(0, a.AsUnit(kMs));
  QuTimeout b(1000, kMs);
  b -= quelt::base::kTimeoutInfinite;
  EXPECT_EQ(0, b.AsUnit(kMs));
  QuTimeout c;
  // Infinity less 5 ms becomes the finite maximum, not 14399995 and not infinity.
  c -= QuTimeout(5, kMs);
  EXPECT_EQ(14400000, c.AsUnit(kMs));
  QuTimeout d(14000, kSec);
  d += QuTimeout(1000, kSec);
  EXPECT_EQ(14400000, d.AsUnit(kMs));
}

TEST(qu_timeout, as_timeval_and_duration) {
  struct timeval tv;
  EXPECT_EQ(&tv, QuTimeout(2500, kMs).AsTimeval(&tv));
  EXPECT_EQ(2, tv.tv_sec);
  EXPECT_EQ(500000, tv.tv_usec);
  EXPECT_EQ(&tv, QuTimeout(0, kMs).AsTimeval(&tv));
  EXPECT_EQ(0, tv.tv_sec);
  EXPECT_EQ(0, tv.tv_usec);
  // Null is what select takes as no limit, so the result can be passed straight on; the struct is
  // still filled, with -1 in both fields.
  EXPECT_EQ(nullptr, QuTimeout().AsTimeval(&tv));
  EXPECT_EQ(-1, tv.tv_sec);
  EXPECT_EQ(-1, tv.tv_usec);
  EXPECT_EQ(nullptr, QuTimeout(5, kMs).AsTimeval(nullptr));
  EXPECT_TRUE(QuTimeout().AsDuration().is_pos_infinity());
  EXPECT_EQ(1500, QuTimeout(1500, kMs).AsDuration().total_milliseconds());
}

// Nanoseconds end up between 0 and 999999999. 100 s 700000000 ns plus 2500 ms is 102 s 1200000000
// ns, which carries to 103 s 200000000 ns; taking 1 ms from 100 s borrows a second.
TEST(qu_time, arithmetic_normalizes_the_fields) {
  struct case_t {
    QuTime start;
    int millis;
    bool add;
    QuTime::raw_t expected;
  } cases[] = {
      {QuTime(100, 700000000), 2500, true, {103, 200000000}},
      {QuTime(100, 0), 1, false, {99, 999000000}},
      {QuTime(100, 0), 0, true, {100, 0}},
      {QuTime(100, -500000000), 0, true, {99, 500000000}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.start.ToString() + " " + std::to_string(c.millis));
    QuTime time = c.start;
    if (c.add) {
      time += QuTimeout(c.millis, kMs);
    } else {
      time -= QuTimeout(c.millis, kMs);
    }
    EXPECT_EQ(c.expected, time.RawValue());
  }
  // No operator runs here, so the carry must also work for a time that was merely constructed.
  EXPECT_EQ(QuTime::raw_t(102, 100000000), QuTime(100, 2100000000).RawValue());
}

TEST(qu_time, undefined_is_never) {
  QuTime undefined(-1, -1);
  EXPECT_TRUE(undefined.IsUndefined());
  EXPECT_TRUE((QuTime(100, 0) + quelt::base::kTimeoutInfinite).IsUndefined());
  EXPECT_TRUE((quelt::base::kTimeoutInfinite + QuTime(100, 0)).IsUndefined());
  QuTime later(100, 0);
  // Subtracting infinity gives "never" too, not a time in the distant past.
  later -= quelt::base::kTimeoutInfinite;
  EXPECT_TRUE(later.IsUndefined());
  EXPECT_TRUE(undefined > QuTime(1LL << 40, 0));
  EXPECT_FALSE(undefined < QuTime(1LL << 40, 0));
  EXPECT_TRUE(undefined == QuTime(-1, -1));
  EXPECT_TRUE(undefined <= QuTime(-1, -1));
  EXPECT_FALSE(undefined < QuTime(-1, -1));
  EXPECT_EQ("undefined", undefined.ToString());
  EXPECT_TRUE(QuTime(10, 5) < QuTime(10, 6));
  EXPECT_TRUE(QuTime(9, 999999999) < QuTime(10, 0));
}

// The first row is 1 ns apart yet gives 1 ms: 1000 ms for the whole second, less 999999999 ns cut
// to 999 ms. A later right side gives 0, and five hours are cut to four.
TEST(qu_time, differences) {
  struct case_t {
    QuTime left;
    QuTime right;
    QuTimeout expected;
  } cases[] = {
      {QuTime(10, 0), QuTime(9, 999999999), QuTimeout(1, kMs)},  // whole seconds first, then truncated nanoseconds
      {QuTime(10, 0), QuTime(9, 999000000), QuTimeout(1, kMs)},
      {QuTime(10, 0), QuTime(9, 0), QuTimeout(1000, kMs)},
      {QuTime(10, 0), QuTime(11, 0), QuTimeout(0, kMs)},
      {QuTime(10, 0), QuTime(-1, -1), QuTimeout(0, kMs)},
      {QuTime(-1, -1), QuTime(10, 0), QuTimeout()},
      {QuTime(5 * 3600, 0), QuTime(0, 0), QuTimeout(14400000, kMs)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.left.ToString() + " - " + c.right.ToString());
    EXPECT_TRUE(c.expected == c.left - c.right) << (c.left - c.right).ToString();
  }
}

TEST(qu_time, text_is_local_time_with_milliseconds_without_leading_zeros) {
  // The text uses local time, so the zone is fixed first; tzset makes the C library read the
  // variable again.
  setenv("TZ", "UTC", 1);
  tzset();
  // The fraction is a count of milliseconds without padding: 5000000 ns is 5 ms and prints as
  // ".5", not as half a second.
  EXPECT_EQ("1970-01-02 00:00:00.5", QuTime(86400, 5000000).ToString());
  EXPECT_EQ("2001-09-09 01:46:40.250", QuTime(1000000000, 250000000).ToString());
}

TEST(qu_deadline, passed_deadline_stays_passed) {
  QuDeadline passed(QuTimeout(0, kMs));
  // A negative remainder must come out as 0, because a negative time-out would mean infinity and
  // turn a missed deadline into an endless wait.
  passed -= QuTimeout(1000, kMs);
  EXPECT_FALSE(passed.IsUndefined());
  EXPECT_EQ(0, passed.TimeLeft().AsUnit(kMs));
  passed.Normalize();
  EXPECT_FALSE(passed.IsUndefined());
  EXPECT_EQ(0, passed.TimeLeft().AsUnit(kMs));

  // A default QuTime is the current time, so this one and the one made below enclose the
  // deadline's own reading of the clock.
  const QuTime before;
  QuDeadline now(quelt::base::kTimeoutNowait);
  EXPECT_TRUE(before <= now);
  EXPECT_TRUE(now <= QuTime());
  now.Normalize();
  EXPECT_FALSE(now.IsUndefined());
}

TEST(qu_deadline, time_left_counts_down_and_infinite_never_expires) {
  const QuDeadline deadline(QuTimeout(10, kSec));
  // Some time has passed since construction, so a range is checked: at most the full 10000 ms,
  // with 5 s of slack for a slow machine.
  const int left = deadline.TimeLeft().AsUnit(kMs);
  EXPECT_LE(left, 10000);
  EXPECT_GT(left, 5000);
  EXPECT_TRUE(quelt::base::kDeadlineInfinite.IsUndefined());
  EXPECT_TRUE(quelt::base::kDeadlineInfinite.TimeLeft().IsInfinite());
  EXPECT_TRUE(QuDeadline(QuTimeout(5, kSec)) < quelt::base::kDeadlineInfinite);
}

}  // namespace
