/*
 * Converts between calendar fields, Unix time, boost ptime values and a signed 64-bit count of 10
 * ns ticks since 0001-01-01, and does arithmetic on such counts. Calendar input goes through
 * days_since_origin and is summed to ticks, modulo 2^64 in the calendar constructor and in 128
 * bits in from_calendar_saturated. The way back is split_date for the day, by way of the Julian
 * day number, and timegap_t::get for the time of day. The count 0 stands for no time, so
 * split_date and to_ptime treat it apart.
 */
#include "kern/timestamp.h"

#include <sys/time.h>

#include <algorithm>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/posix_time/time_formatters_limited.hpp>

#include "kern/exception.h"
#include "kern/kernel.h"

namespace {

// At 10 ns a tick, 64 bits reach about 2922 years to either side of 0001-01-01, so the largest
// count falls in the year 2923.
constexpr d_int64_t ticks_per_second = 100000000;
constexpr d_int64_t ticks_per_day = 8640000000000;
// 1970-01-01 00:00:00 counted from 0001-01-01 00:00:00.
constexpr d_int64_t unix_epoch_seconds = 62135596800;
constexpr d_int64_t unix_epoch_ticks = unix_epoch_seconds * ticks_per_second;
// Julian day number of 0001-01-01.
constexpr d_int32_t julian_day_of_origin = 1721426;
constexpr d_int32_t latest_time_t = 2147483647;

// Indexed by unit code minus first_unit: code -3 is entry 5, 100000 ticks or one millisecond. The
// entries must stay in code order and agree with first_unit and last_unit.
constexpr d_int64_t unit_table[] = {
    1,             10,           100,          1000,          10000,          100000,
    1000000,       10000000,     100000000,    6000000000,    360000000000,   8640000000000,
};
constexpr int first_unit = -8;
constexpr int last_unit = 3;

// Tick arithmetic is modulo 2^64; going through unsigned keeps it free of signed overflow.
d_int64_t wrapping_add(d_int64_t a, d_int64_t b) {
  return static_cast<d_int64_t>(static_cast<d_uint64_t>(a) + static_cast<d_uint64_t>(b));
}

d_int64_t wrapping_sub(d_int64_t a, d_int64_t b) {
  return static_cast<d_int64_t>(static_cast<d_uint64_t>(a) - static_cast<d_uint64_t>(b));
}

d_int64_t wrapping_mul(d_int64_t a, d_int64_t b) {
  return static_cast<d_int64_t>(static_cast<d_uint64_t>(a) * static_cast<d_uint64_t>(b));
}

// base * 10^power, saturating at INT64_MAX; base is positive.
d_int64_t scale_by_ten(d_int64_t base, d_int64_t power) {
  for (d_int64_t i = 0; i < power; ++i) {
    // Testing before the multiplication prevents overflow, and the early return bounds the loop
    // for huge powers. From a day of ticks six steps fit, so unit code 9 is exact and code 10
    // saturates.
    if (base > INT64_MAX / 10) return INT64_MAX;
    base *= 10;
  }
  return base;
}

// Since each step is modulo 2^64, an overflow on the way does no harm when the final sum fits.
d_int64_t ticks_of(d_int64_t seconds, d_int64_t minutes, d_int64_t hours, d_int64_t days) {
  d_int64_t total = wrapping_mul(seconds, ticks_per_second);
  total = wrapping_add(total, wrapping_mul(minutes, unit_table[timegap_t::minute - first_unit]));
  total = wrapping_add(total, wrapping_mul(hours, unit_table[timegap_t::hour - first_unit]));
  return wrapping_add(total, wrapping_mul(days, ticks_per_day));
}

// The default constructor reads the clock without using days_since_origin, so the call made there
// for year 0 cannot recurse.
d_int32_t current_utc_year() {
  d_int32_t year = 0;
  timestamp_t().get_date(nullptr, nullptr, &year);
  return year;
}

// Days since 0001-01-01 by the Fliegel and Van Flandern formula, every division truncating toward zero. 64-bit
// arithmetic keeps absurd fields from overflowing; they only give absurd dates.
d_int64_t days_since_origin(d_int32_t day, d_int32_t month, d_int32_t year) {
  d_int64_t y = year;
  // Year 0 must be replaced before negative years are shifted, because the shift turns -1 into a
  // genuine 0.
  if (y == 0) y = current_utc_year();
  if (y < 0) y += 1;  // astronomical numbering: 1 BC is year 0
  const d_int64_t m = month;
  // -1 for January and February, 0 for March to December: the formula counts the first two months
  // with the year before. For 0001-01-01 the terms below are 1 + 1753200 + 336 - 36 - 1753501 = 0.
  const d_int64_t a = (m - 14) / 12;
  return day + (1461 * (y + 4800 + a)) / 4 + (367 * m - 734 - 4404 * a) / 12 - (3 * ((y + 4900 + a) / 100)) / 4 -
         1753501;
}

}  // namespace

// The result is never 0, so it can be divided by. A negative result carries a divisor: code -9
// gives -10, ten such units to a tick.
d_int64_t timegap_t::unit_ticks(int unit) {
  if (unit >= first_unit && unit <= last_unit) return unit_table[unit - first_unit];
  if (unit > last_unit) return scale_by_ten(ticks_per_day, static_cast<d_int64_t>(unit) - last_unit);
  return -scale_by_ten(1, static_cast<d_int64_t>(first_unit) - unit);
}

timegap_t::timegap_t(d_int64_t count, int unit) {
  const d_int64_t multiplier = unit_ticks(unit);
  ticks = multiplier > 0 ? wrapping_mul(count, multiplier) : count / -multiplier;
}

timegap_t::timegap_t(d_int32_t seconds, d_int32_t minutes, d_int32_t hours, d_int32_t days)
    : ticks(ticks_of(seconds, minutes, hours, days)) {}

// For 26 hours get(hour, 1) takes the remainder by a day, 2 hours, and returns 2; for -26 hours it
// returns -2.
d_int64_t timegap_t::get(int unit, int wrap) const {
  d_int64_t value = ticks;
  if (wrap != 0) {
    const d_int64_t modulus_unit = static_cast<d_int64_t>(unit) + wrap;
    // A modulus below one tick divides any whole number of ticks, so the remainder is 0.
    if (modulus_unit < first_unit) return 0;
    value %= unit_ticks(static_cast<int>(std::min<d_int64_t>(modulus_unit, INT32_MAX)));
  }
  const d_int64_t multiplier = unit_ticks(unit);
  return multiplier > 0 ? value / multiplier : wrapping_mul(value, -multiplier);
}

// Keeps a short interval from reading as nothing: 300 microseconds in milliseconds give 1, not 0.
// With wrap 3 a full second still gives 0, because its unwrapped count is 1000.
d_int64_t timegap_t::get_nonzero(int unit, int wrap) const {
  if (get(unit, 0) != 0) return get(unit, wrap);
  return (ticks > 0) - (ticks < 0);
}

// For a negative interval the fields are zero or negative.
void timegap_t::split_time(d_int32_t& hours, d_int32_t& minutes, d_int32_t& seconds,
                           d_int32_t& milliseconds) const {
  hours = static_cast<d_int32_t>(get(hour, 1));
  minutes = static_cast<d_int32_t>(get(minute, 1));
  seconds = static_cast<d_int32_t>(get(second, 1));
  milliseconds = static_cast<d_int32_t>(get(millisecond, 3));
}

timestamp_t::timestamp_t() {
  struct timeval now;
  safe_gettimeofday(&now);
  ticks = static_cast<d_int64_t>(now.tv_sec) * ticks_per_second + static_cast<d_int64_t>(now.tv_usec) * 100 +
          unix_epoch_ticks;
}

timestamp_t::timestamp_t(time_t_tag_t, time_t t)
    : ticks(wrapping_add(wrapping_mul(t, ticks_per_second), unix_epoch_ticks)) {}

timestamp_t::timestamp_t(d_int32_t seconds, d_int32_t minutes, d_int32_t hours, d_int32_t day, d_int32_t month,
                         d_int32_t year)
    : ticks(ticks_of(seconds, minutes, hours, days_since_origin(day, month, year))) {}

timestamp_t timestamp_t::from_ticks(d_int64_t value) {
  return timestamp_t(raw_t{}, value);
}

timestamp_t timestamp_t::from_calendar_saturated(d_int32_t milliseconds, d_int32_t seconds, d_int32_t minutes,
                                                 d_int32_t hours, d_int32_t day, d_int32_t month, d_int32_t year) {
  // Every field is at most 2^31 and every unit at most a day of ticks, so the 128-bit sum cannot overflow.
  const __int128 total = static_cast<__int128>(days_since_origin(day, month, year)) * ticks_per_day +
                         static_cast<__int128>(hours) * unit_table[timegap_t::hour - first_unit] +
                         static_cast<__int128>(minutes) * unit_table[timegap_t::minute - first_unit] +
                         static_cast<__int128>(seconds) * ticks_per_second +
                         static_cast<__int128>(milliseconds) * unit_table[timegap_t::millisecond - first_unit];
  // The year 9999 is about 3.15e19 ticks, beyond the 9.22e18 that fit, so it ends here instead of
  // wrapping to an unrelated date.
  if (total > INT64_MAX) return from_ticks(INT64_MAX);
  if (total < INT64_MIN) return from_ticks(INT64_MIN);
  return from_ticks(static_cast<d_int64_t>(total));
}

d_int32_t timestamp_t::julian_day() const {
  return static_cast<d_int32_t>(since_origin().get(timegap_t::day, 0) + julian_day_of_origin);
}

// The Julian day number of 0001-01-01, a Monday, is a multiple of 7, so remainder 0 is Monday.
// Even the smallest tick count has a positive Julian day number, so the remainder is never
// negative.
d_int32_t timestamp_t::weekday() const {
  return julian_day() % 7;
}

void timestamp_t::split_date(d_int32_t& year, d_int32_t& month, d_int32_t& day) const {
  // Only the exact count 0 is no time; one tick later the split gives 0001-01-01.
  if (ticks == 0) {
    year = month = day = 0;
    return;
  }
  // The inverse of days_since_origin, again relying on truncating division. For 1970-01-01 the
  // Julian day number is 2440588: n = 68, i = 69, then l = 337 and j = 11, which give day 1, month
  // 1 and year 100 * 19 + 69 + 1 = 1970.
  d_int32_t l = julian_day() + 68569;
  const d_int32_t n = (4 * l) / 146097;
  l = l - (146097 * n + 3) / 4;
  const d_int32_t i = (4000 * (l + 1)) / 1461001;
  l = l - (1461 * i) / 4 + 31;
  const d_int32_t j = (80 * l) / 2447;
  day = l - (2447 * j) / 80;
  // j counts months from March, so 11 and 12 are January and February; l is then 1 and moves them
  // into the next year.
  l = j / 11;
  month = j + 2 - 12 * l;
  year = 100 * (n - 49) + i + l;
  if (year <= 0) year -= 1;  // there is no year 0
}

void timestamp_t::get_date(d_int32_t* day, d_int32_t* month, d_int32_t* year) const {
  d_int32_t y = 0, m = 0, d = 0;
  split_date(y, m, d);
  if (day) *day = d;
  if (month) *month = m;
  if (year) *year = y;
}

time_t timestamp_t::to_time_t() const {
  const d_int64_t seconds = since_origin().get(timegap_t::second, 0) - unix_epoch_seconds;
  // Times before 1970, the count 0 among them, give 0.
  if (seconds < 0) return 0;
  if (seconds > latest_time_t) return latest_time_t;
  return static_cast<time_t>(seconds);
}

d_uint64_t timestamp_t::to_number() const {
  d_int32_t year = 0, month = 0, day = 0, hours = 0, minutes = 0, seconds = 0, milliseconds = 0;
  split_date(year, month, day);
  since_origin().split_time(hours, minutes, seconds, milliseconds);
  // Each weight leaves room for the digits of the smaller fields: 1994-11-06 08:49:37.000 becomes
  // 19941106084937000.
  d_uint64_t number = static_cast<d_uint64_t>(year) * 10000000000000ull;
  number += static_cast<d_uint64_t>(month) * 100000000000ull;
  number += static_cast<d_uint64_t>(day) * 1000000000ull;
  number += static_cast<d_uint64_t>(hours) * 10000000ull;
  number += static_cast<d_uint64_t>(minutes) * 100000ull;
  number += static_cast<d_uint64_t>(seconds) * 1000ull;
  return number + static_cast<d_uint64_t>(milliseconds);
}

boost::posix_time::ptime timestamp_t::to_ptime() const {
  using namespace boost::posix_time;
  // from_ptime turns positive infinity into largest_ticks, so a count of 0 does not survive the
  // round trip.
  if (ticks == 0 || ticks == largest_ticks) return ptime(pos_infin);
  d_int32_t year = 0, month = 0, day = 0, hours = 0, minutes = 0, seconds = 0, milliseconds = 0;
  split_date(year, month, day);
  since_origin().split_time(hours, minutes, seconds, milliseconds);
  const boost::gregorian::date date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                    static_cast<unsigned short>(day));
  // Only whole seconds are passed on; the milliseconds are dropped.
  return ptime(date, time_duration(hours, minutes, seconds));
}

timestamp_t timestamp_t::from_ptime(const boost::posix_time::ptime& time) {
  KERN_CATCH_POINT();
  // Positive infinity is itself a special value, so it has to be tested before is_special.
  if (time.is_pos_infinity()) return from_ticks(largest_ticks);
  if (time.is_special()) {
    KERN_RAISE(timestamp_format_exception, "cannot convert time point \"%s\" to a time stamp",
               boost::posix_time::to_simple_string(time).c_str());
  }
  const boost::gregorian::date date = time.date();
  const boost::posix_time::time_duration of_day = time.time_of_day();
  return timestamp_t(static_cast<d_int32_t>(of_day.seconds()), static_cast<d_int32_t>(of_day.minutes()),
                     static_cast<d_int32_t>(of_day.hours()), date.day(), date.month(), date.year());
}

timegap_t operator-(timestamp_t later, timestamp_t earlier) {
  return timegap_t(wrapping_sub(later.ticks, earlier.ticks), timegap_t::tick);
}

// Nothing saturates here: largest_ticks plus one tick wraps to the smallest count.
timestamp_t operator+(timestamp_t time, timegap_t gap) {
  return timestamp_t::from_ticks(wrapping_add(time.ticks, gap.ticks));
}

timestamp_t operator-(timestamp_t time, timegap_t gap) {
  return timestamp_t::from_ticks(wrapping_sub(time.ticks, gap.ticks));
}

timegap_t operator+(timegap_t a, timegap_t b) {
  return timegap_t(wrapping_add(a.ticks, b.ticks), timegap_t::tick);
}

timegap_t operator-(timegap_t a, timegap_t b) {
  return timegap_t(wrapping_sub(a.ticks, b.ticks), timegap_t::tick);
}

void add_months(std::pair<d_int32_t, d_int32_t>& year_month, d_int32_t months) {
  d_int32_t& year = year_month.first;
  d_int32_t& month = year_month.second;
  year += months / 12;
  // The remainder lies in -11 .. 11, so for a month of 1 to 12 one correction is enough. Adding
  // -13 to (2024, 1) gives (2023, 0), corrected to (2022, 12).
  month += months % 12;
  if (month > 12) {
    month -= 12;
    year += 1;
  } else if (month <= 0) {
    month += 12;
    year -= 1;
  }
}
