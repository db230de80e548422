/*
 * Pins down gaps and time stamps that are both signed 64-bit counts of ticks, a stamp counting
 * from midnight of 1 January of year 1. Small tables cover unit scaling, month and day carries and
 * conversions, while three long loops compare the calendar arithmetic with the Boost date library,
 * with its own inverse and with the C library. split() and expect_date() turn a stamp into
 * calendar fields for those checks. The tests share nothing but constants, so their order does not
 * matter.
 */
#include "kern/timestamp.h"

#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <ctime>
#include <stdexcept>

#include "kern/exception.h"

namespace {

// A tick is therefore 10 ns, and a microsecond is 100 ticks.
constexpr d_int64_t ticks_per_second = 100000000;
constexpr d_int64_t ticks_per_day = 86400 * ticks_per_second;
// From 0001-01-01 to 1970-01-01 there are 719162 days by the Gregorian rule carried backwards, and
// 719162 * 8640000000000 gives this count.
constexpr d_int64_t unix_epoch_ticks = 6213559680000000000;

struct date_t {
  d_int32_t year, month, day;
};

date_t split(const timestamp_t& time) {
  date_t d{};
  // The order here is year, month, day, by reference; get_date() takes pointers in the order day,
  // month, year.
  time.split_date(d.year, d.month, d.day);
  return d;
}

void expect_date(const timestamp_t& time, d_int32_t year, d_int32_t month, d_int32_t day) {
  const date_t d = split(time);
  EXPECT_EQ(d.year, year);
  EXPECT_EQ(d.month, month);
  EXPECT_EQ(d.day, day);
}

// Works in UTC because stamps carry no zone; around New Year the local year could differ.
d_int32_t current_utc_year() {
  const time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  return utc.tm_year + 1900;
}

// Codes -8 to 0 are powers of ten of a tick, 10^(code + 8), then come minute and hour, and from 3
// on powers of ten of a day, 10^(code - 3). A negative result is a divisor: -10 means that ten
// units make one tick. Code 9 is 10^6 days, or 8.64e18 ticks, just under INT64_MAX (about
// 9.22e18), so code 10 saturates; code -27 would need 10^19 and saturates on the negative side.
TEST(timegap, unit_table_and_codes_outside_it) {
  struct case_t {
    int unit;
    d_int64_t ticks;
  };
  const case_t cases[] = {
      {-8, 1},
      {-7, 10},
      {-6, 100},
      {-5, 1000},
      {-4, 10000},
      {-3, 100000},
      {-2, 1000000},
      {-1, 10000000},
      {0, 100000000},
      {1, 6000000000},
      {2, 360000000000},
      {3, 8640000000000},
      {4, 86400000000000},     // ten days
      {9, 8640000000000000000},  // the last power of ten days that fits
      {10, INT64_MAX},         // saturates rather than overflowing
      {-9, -10},               // a nanosecond: a tenth of a tick
      {-10, -100},
      {-27, -INT64_MAX},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.unit);
    EXPECT_EQ(timegap_t::unit_ticks(c.unit), c.ticks);
  }
}

TEST(timegap, count_constructors_scale_by_the_unit) {
  EXPECT_EQ(timegap_t(90, timegap_t::second).ticks, 9000000000);
  EXPECT_EQ(timegap_t(25, -9).ticks, 2);  // 25 ns truncated to whole ticks
  EXPECT_EQ(timegap_t(-25, -9).ticks, -2);
  EXPECT_EQ(timegap_t(3, timegap_t::day).ticks, 3 * ticks_per_day);
  // The four-argument form takes seconds, minutes, hours, days, smallest first.
  EXPECT_EQ(timegap_t(4, 5, 6, 7).ticks,
            4 * ticks_per_second + 5 * 6000000000 + 6 * 360000000000 + 7 * ticks_per_day);
  // Parts may differ in sign and are simply summed: one day less one second.
  EXPECT_EQ(timegap_t(-1, 0, 0, 1).ticks, ticks_per_day - ticks_per_second);
}

// The first argument of get() is the unit and the second says how many codes above it the modulus
// lies, 0 meaning no modulus. For 90 s, get(second, 1) first reduces by the minute (code 0 + 1),
// leaving 30 s, and then counts whole seconds.
TEST(timegap, get_takes_whole_units_within_the_wrap) {
  const timegap_t ninety_seconds(90, timegap_t::second);
  EXPECT_EQ(ninety_seconds.get(timegap_t::minute, 0), 1);
  EXPECT_EQ(ninety_seconds.get(timegap_t::second, 1), 30);
  EXPECT_EQ(timegap_t(2, timegap_t::tick).get(-9, 0), 20);
  // A modulus below one tick leaves nothing.
  EXPECT_EQ(ninety_seconds.get(-9, -1), 0);
  // Remainders keep the sign of the value.
  EXPECT_EQ(timegap_t(-90, timegap_t::second).get(timegap_t::second, 1), -30);
  // Units far beyond the table neither crash nor wrap.
  EXPECT_EQ(ninety_seconds.get(1000, 0), 0);
  // The modulus at code 1000 saturates, so it is larger than the gap and the 90 s come through
  // whole.
  EXPECT_EQ(ninety_seconds.get(timegap_t::second, 1000), 90);
}

// A gap shorter than one unit gives 1 or -1 instead of 0, so 0 is returned just for an empty gap:
// 30 s in minutes gives 1, while 150 s still truncates to 2.
TEST(timegap, get_nonzero_falls_back_to_the_sign) {
  struct case_t {
    d_int64_t seconds;
    d_int64_t expected;
  };
  const case_t cases[] = {{30, 1}, {-30, -1}, {0, 0}, {150, 2}, {-150, -2}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(timegap_t(c.seconds, timegap_t::second).get_nonzero(timegap_t::minute, 0), c.expected);
  }
  // With a wrap the non-zero whole count is reduced: 61 minutes are 1 minute within the hour.
  EXPECT_EQ(timegap_t(61, timegap_t::minute).get_nonzero(timegap_t::minute, 1), 1);
}

// The whole day and the 7 ticks below a millisecond have no output of their own and must not spill
// into the four parts.
TEST(timegap, split_time_gives_the_parts_within_the_day) {
  const timegap_t gap =
      timegap_t(4, 3, 2, 1) + timegap_t(5, timegap_t::millisecond) + timegap_t(7, timegap_t::tick);
  // Starting from -1 shows that each output is written, even when its part is 0.
  d_int32_t h = -1, m = -1, s = -1, ms = -1;
  gap.split_time(h, m, s, ms);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(m, 3);
  EXPECT_EQ(s, 4);
  EXPECT_EQ(ms, 5);
  timegap_t(0, timegap_t::tick).split_time(h, m, s, ms);
  EXPECT_EQ(h + m + s + ms, 0);
  EXPECT_EQ(h, 0);
}

// Weekdays count from Monday as 0. The epoch is day 719162, and 719162 % 7 is 3, a Thursday,
// because day 0 is a Monday.
TEST(timestamp, unix_epoch_and_origin) {
  const timestamp_t epoch(0, 0, 0, 1, 1, 1970);
  EXPECT_EQ(epoch.ticks, unix_epoch_ticks);
  EXPECT_EQ(timestamp_t(timestamp_t::from_time_t, 0).ticks, unix_epoch_ticks);
  EXPECT_EQ(epoch.julian_day(), 2440588);
  EXPECT_EQ(epoch.weekday(), 3);  // Thursday
  const timestamp_t origin(0, 0, 0, 1, 1, 1);
  EXPECT_EQ(origin.ticks, 0);
  EXPECT_EQ(timestamp_t::from_ticks(1).weekday(), 0);  // Monday
}

// Tick 0 doubles as "no time", so it splits into zeros although the constructor also yields it for
// midnight of 1 January of year 1. One tick later the date reads 1-1-1, which is why other tests
// start from tick 1 when they need that day.
TEST(timestamp, no_time_splits_as_zeros) {
  expect_date(timestamp_t::from_ticks(0), 0, 0, 0);
  expect_date(timestamp_t::from_ticks(1), 1, 1, 1);
  d_int32_t d = -1, m = -1, y = -1;
  timestamp_t::from_ticks(0).get_date(&d, &m, &y);
  EXPECT_EQ(d + m + y, 0);
  EXPECT_EQ(y, 0);
}

// The constructor takes second, minute, hour, day, month, year and carries out-of-range days and
// months instead of refusing them. Thus 29 February 1900 becomes 1 March, and day 0 of March 2020
// steps back to 29 February.
TEST(timestamp, calendar_constructor_edge_cases) {
  struct case_t {
    const char* what;
    d_int32_t day, month, year;
    date_t expected;
  };
  const case_t cases[] = {
      {"leap day of a year divisible by 400", 29, 2, 2000, {2000, 2, 29}},
      {"a century not divisible by 400 has no leap day", 29, 2, 1900, {1900, 3, 1}},
      {"leap day of 2100 does not exist either", 29, 2, 2100, {2100, 3, 1}},
      {"leap day before 1582 follows the same rule", 29, 2, 1500, {1500, 3, 1}},
      {"leap day of year 4", 29, 2, 4, {4, 2, 29}},
      {"month 13 is January of the next year", 1, 13, 2020, {2021, 1, 1}},
      {"day 0 is the last day of the month before", 0, 3, 2020, {2020, 2, 29}},
      {"day 0 of March in a common year", 0, 3, 2021, {2021, 2, 28}},
      {"day 32 of January", 32, 1, 2021, {2021, 2, 1}},
      {"month 0 is December of the year before", 1, 0, 2021, {2020, 12, 1}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    expect_date(timestamp_t(0, 0, 0, c.day, c.month, c.year), c.expected.year, c.expected.month, c.expected.day);
  }
}

// Year -1 is directly followed by year 1, so its last day begins exactly one day before tick 0.
// Stamps before the origin are negative and still split correctly.
TEST(timestamp, year_before_the_common_era_has_no_year_zero) {
  const timestamp_t last_day_of_1_bc(0, 0, 0, 31, 12, -1);
  EXPECT_EQ(last_day_of_1_bc.ticks, -ticks_per_day);
  expect_date(last_day_of_1_bc, -1, 12, 31);
}

TEST(timestamp, year_zero_means_the_current_year) {
  const d_int32_t year = current_utc_year();
  EXPECT_EQ(timestamp_t(5, 4, 3, 2, 1, 0), timestamp_t(5, 4, 3, 2, 1, year));
}

// INT64_MAX ticks are 1067519 whole days and 78768.547 s; the seconds split as 21 * 3600 + 52 * 60
// + 48, the time expected here.
TEST(timestamp, largest_value_splits_into_its_date_and_time) {
  const timestamp_t largest = timestamp_t::from_ticks(timestamp_t::largest_ticks);
  expect_date(largest, 2923, 10, 9);
  d_int32_t h = 0, m = 0, s = 0, ms = 0;
  largest.since_origin().split_time(h, m, s, ms);
  EXPECT_EQ(h, 21);
  EXPECT_EQ(m, 52);
  EXPECT_EQ(s, 48);
  EXPECT_EQ(ms, 547);
}

// Every day the type can hold from 1400 on, against the date library's own calendar.
TEST(timestamp, calendar_split_agrees_with_the_date_library) {
  // Boost's calendar begins with the year 1400, so this is the earliest day it can check.
  const boost::gregorian::date first(1400, 1, 1);
  const d_int64_t first_day = timestamp_t(0, 0, 0, 1, 1, 1400).since_origin().get(timegap_t::day, 0);
  const d_int64_t last_day = timestamp_t::from_ticks(timestamp_t::largest_ticks).since_origin().get(timegap_t::day, 0);
  int mismatches = 0;
  // The loop runs over more than half a million days, so it gives up after five mismatches rather
  // than flood the log when the arithmetic is wrong throughout.
  for (d_int64_t day = first_day; day <= last_day && mismatches < 5; ++day) {
    const boost::gregorian::date expected = first + boost::gregorian::days(day - first_day);
    // The small offset puts the stamp inside the day instead of on its first tick, and on the last
    // day it stays below the largest value.
    const timestamp_t time = timestamp_t::from_ticks(day * ticks_per_day + 12345);
    const date_t got = split(time);
    const bool same = got.year == expected.year() && got.month == expected.month() && got.day == expected.day();
    // Boost numbers weekdays from Sunday as 0, the stamp from Monday as 0; adding 1 modulo 7 maps
    // Sunday from 6 to 0.
    const bool weekday_same = (time.weekday() + 1) % 7 == expected.day_of_week().as_number();
    if (!same || !weekday_same) {
      ADD_FAILURE() << "day " << day << ": " << got.year << "-" << got.month << "-" << got.day << " expected "
                    << boost::gregorian::to_iso_extended_string(expected);
      ++mismatches;
    }
  }
}

// Before 1400, where the date library stops: the calendar constructor inverts the split, day after day.
TEST(timestamp, calendar_constructor_inverts_the_split_from_year_one) {
  const d_int64_t last_day = timestamp_t(0, 0, 0, 1, 1, 1401).since_origin().get(timegap_t::day, 0);
  int mismatches = 0;
  // Day 0 is taken at tick 1, since tick 0 would split as zeros and leave day 1 without a valid
  // predecessor.
  date_t previous = split(timestamp_t::from_ticks(1));
  for (d_int64_t day = 1; day <= last_day && mismatches < 5; ++day) {
    const timestamp_t time = timestamp_t::from_ticks(day * ticks_per_day);
    const date_t d = split(time);
    // A date may follow the previous one within the month, as the first of the next month, or as 1
    // January after a December. Without this check a split and a constructor that share the same
    // error could still invert each other.
    const bool next_day = (d.day == previous.day + 1 && d.month == previous.month && d.year == previous.year) ||
                          (d.day == 1 && d.month == previous.month + 1 && d.year == previous.year) ||
                          (d.day == 1 && d.month == 1 && previous.month == 12 && d.year == previous.year + 1);
    if (timestamp_t(0, 0, 0, d.day, d.month, d.year) != time || !next_day) {
      ADD_FAILURE() << "day " << day << ": " << d.year << "-" << d.month << "-" << d.day;
      ++mismatches;
    }
    previous = d;
  }
}

TEST(timestamp, agrees_with_the_c_library_for_unix_times) {
  // Each step adds a week plus 3601 s, so the time of day drifts by an hour and a second, and
  // about every 24 steps the weekday moves on by one.
  for (time_t t = 0; t < 4102444800; t += 86400 * 7 + 3601) {  // to 2100, crossing every weekday and hour
    SCOPED_TRACE(t);
    struct tm utc;
    gmtime_r(&t, &utc);
    const timestamp_t from_fields(utc.tm_sec, utc.tm_min, utc.tm_hour, utc.tm_mday, utc.tm_mon + 1,
                                  utc.tm_year + 1900);
    ASSERT_EQ(from_fields, timestamp_t(timestamp_t::from_time_t, t));
    // The C library counts from Sunday as 0; adding 6 modulo 7 turns Sunday into 6 and Monday into
    // 0.
    ASSERT_EQ(from_fields.weekday(), (utc.tm_wday + 6) % 7);
  }
}

// A stamp before 1970 gives 0, not a negative number, and one past the signed 32-bit maximum gives
// that maximum.
TEST(timestamp, to_time_t_is_clamped_to_the_32_bit_range) {
  EXPECT_EQ(timestamp_t(59, 59, 23, 31, 12, 1969).to_time_t(), 0);
  EXPECT_EQ(timestamp_t(0, 0, 0, 1, 1, 2100).to_time_t(), 2147483647);
  EXPECT_EQ(timestamp_t(40, 46, 1, 9, 9, 2001).to_time_t(), 1000000000);
}

TEST(timestamp, now_follows_the_system_clock) {
  struct timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  const timestamp_t now;
  clock_gettime(CLOCK_REALTIME, &after);
  // Dividing by 100 gives whole microseconds. The two bounds are truncated the same way, so a
  // stamp taken from a microsecond clock still falls between them.
  const d_int64_t microseconds_since_epoch = (now.ticks - unix_epoch_ticks) / 100;
  EXPECT_GE(microseconds_since_epoch, static_cast<d_int64_t>(before.tv_sec) * 1000000 + before.tv_nsec / 1000);
  EXPECT_LE(microseconds_since_epoch, static_cast<d_int64_t>(after.tv_sec) * 1000000 + after.tv_nsec / 1000);
}

// The decimal digits are year, month, day, hour, minute, second and three of milliseconds: 2009 01
// 05 12 34 56 789. No time gives 0.
TEST(timestamp, to_number_reads_as_the_digit_text) {
  const timestamp_t time(56, 34, 12, 5, 1, 2009);
  EXPECT_EQ(time.to_number(), 20090105123456000u);
  EXPECT_EQ((time + timegap_t(789, timegap_t::millisecond)).to_number(), 20090105123456789u);
  EXPECT_EQ(timestamp_t::from_ticks(0).to_number(), 0u);
}

TEST(timestamp, arithmetic_between_stamps_and_gaps) {
  const timestamp_t a(0, 0, 0, 1, 3, 2020);
  const timestamp_t b(0, 0, 0, 28, 2, 2020);
  // 2020 is a leap year, so 29 February lies between the two dates.
  EXPECT_EQ((a - b).get(timegap_t::day, 0), 2);
  EXPECT_EQ(b + timegap_t(2, timegap_t::day), a);
  EXPECT_EQ(a - timegap_t(2, timegap_t::day), b);
  EXPECT_LT(b, a);
}

// The pair is changed in place and its month stays within 1 to 12. December with 0 added must
// remain month 12 and not turn into month 0 of the next year; March 2020 less 14 months is January
// 2019.
TEST(add_months, carries_into_the_year) {
  struct case_t {
    d_int32_t year, month, months;
    d_int32_t expected_year, expected_month;
  };
  const case_t cases[] = {
      {2020, 11, 3, 2021, 2}, {2020, 1, -1, 2019, 12}, {2020, 3, -14, 2019, 1},
      {2020, 12, 0, 2020, 12}, {2020, 12, 12, 2021, 12}, {2020, 6, 30, 2022, 12}, {2020, 1, -12, 2019, 1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << " + " << c.months);
    std::pair<d_int32_t, d_int32_t> ym(c.year, c.month);
    add_months(ym, c.months);
    EXPECT_EQ(ym.first, c.expected_year);
    EXPECT_EQ(ym.second, c.expected_month);
  }
}

// Both directions drop the fraction: 789 ms are lost on the way out and 250 ms on the way in.
TEST(timestamp_ptime, converts_both_ways_without_sub_seconds) {
  namespace pt = boost::posix_time;
  const timestamp_t time = timestamp_t(56, 34, 12, 5, 1, 2009) + timegap_t(789, timegap_t::millisecond);
  const pt::ptime expected(boost::gregorian::date(2009, 1, 5), pt::time_duration(12, 34, 56));
  EXPECT_EQ(time.to_ptime(), expected);
  EXPECT_EQ(timestamp_t::from_ptime(expected + pt::milliseconds(250)), timestamp_t(56, 34, 12, 5, 1, 2009));
}

// Two different stamps become positive infinity, but infinity comes back as the largest value, so
// "no time" does not survive a round trip.
TEST(timestamp_ptime, infinity_stands_for_no_time_and_the_largest_value) {
  namespace pt = boost::posix_time;
  EXPECT_TRUE(timestamp_t::from_ticks(0).to_ptime().is_pos_infinity());
  EXPECT_TRUE(timestamp_t::from_ticks(timestamp_t::largest_ticks).to_ptime().is_pos_infinity());
  EXPECT_EQ(timestamp_t::from_ptime(pt::ptime(pt::pos_infin)).ticks, timestamp_t::largest_ticks);
}

TEST(timestamp_ptime, special_values_without_a_time_stamp_raise) {
  namespace pt = boost::posix_time;
  EXPECT_THROW(timestamp_t::from_ptime(pt::ptime(pt::neg_infin)), timestamp_format_exception_shell_t);
  EXPECT_THROW(timestamp_t::from_ptime(pt::ptime(pt::not_a_date_time)), timestamp_format_exception_shell_t);
}

// The year 1300 is a valid stamp but lies below Boost's first year, 1400; Boost's bad-year error
// derives from std::out_of_range.
TEST(timestamp_ptime, dates_the_date_library_refuses_raise_its_error) {
  EXPECT_THROW(timestamp_t(0, 0, 0, 1, 1, 1300).to_ptime(), std::out_of_range);
}

}  // namespace
