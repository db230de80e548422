#pragma once

// Time in the base library's one unit: a signed 64-bit count of 10-nanosecond ticks. timestamp_t is a point in time
// counted from 0001-01-01 00:00:00 (proleptic Gregorian calendar, UTC); timegap_t is an interval. Both are plain
// values. The tick count 0 doubles as "no time": its calendar split is year, month and day 0.
//
// Unit codes: -8 is one tick, c from -8 to 0 is 10^c seconds, 1 a minute, 2 an hour, 3 a day; a code above 3 is
// 10^(code - 3) days, one below -8 a fraction of a tick. Counts that do not fit 64 bits wrap modulo 2^64.
//
// The texts of both types (17-digit, readable, RFC 1123, interval) are defined in time_text.cpp; see time_text.h.

#include <ctime>
#include <string>
#include <utility>

#include "kern/amtypes.h"

struct lstr_t;
namespace boost {
namespace posix_time {
class ptime;
}
}  // namespace boost

class timegap_t {
 public:
  static constexpr int tick = -8;
  static constexpr int millisecond = -3;
  static constexpr int second = 0;
  static constexpr int minute = 1;
  static constexpr int hour = 2;
  static constexpr int day = 3;
  // The largest count; as an interval it means "no limit" to the waits of kern/sync.h.
  static constexpr d_int64_t largest_ticks = INT64_MAX;

  // Ticks per unit; negative for codes below -8, meaning division by the magnitude. Saturates at INT64_MAX for
  // codes whose power of ten does not fit.
  static d_int64_t unit_ticks(int unit);

  // count units; below a tick the count is divided, truncating toward zero.
  timegap_t(d_int64_t count, int unit);
  timegap_t(d_int32_t seconds, d_int32_t minutes, d_int32_t hours, d_int32_t days);

  // Whole units in the value; a non-zero wrap first reduces the value to its remainder (sign of the value) by the
  // unit unit + wrap. get(day, 0) is whole days, get(hour, 1) hours within the day, get(millisecond, 3)
  // milliseconds within the second.
  d_int64_t get(int unit, int wrap) const;
  // get(unit, wrap) when get(unit, 0) is not 0; else the sign of the value.
  d_int64_t get_nonzero(int unit, int wrap) const;
  // Hours within the day, minutes, seconds, milliseconds.
  void split_time(d_int32_t& hours, d_int32_t& minutes, d_int32_t& seconds, d_int32_t& milliseconds) const;

  // Replaces text with D-hh:mm:ss.mmm when there are whole days, else hh:mm:ss.mmm.
  std::string& to_string(std::string& text) const;
  // As to_string, leaving out leading zero hours and minutes: ss.mmm, mm:ss.mmm or hh:mm:ss.mmm.
  std::string& to_short_string(std::string& text) const;

  bool operator==(const timegap_t& other) const { return ticks == other.ticks; }
  bool operator!=(const timegap_t& other) const { return ticks != other.ticks; }
  bool operator<(const timegap_t& other) const { return ticks < other.ticks; }

  d_int64_t ticks;
};

class timestamp_t {
 public:
  struct time_t_tag_t {};
  static constexpr time_t_tag_t from_time_t{};

  // The current time.
  timestamp_t();
  // Seconds since 1970-01-01 00:00:00 UTC.
  timestamp_t(time_t_tag_t, time_t t);
  // The calendar constructor. No field is refused or clipped: month 13 is January of the next year, day 0 the last
  // day of the month before. Year 0 means the current UTC year; a negative year is a year before the common era
  // (-1 is 1 BC). Milliseconds are not an argument: add them as an interval.
  timestamp_t(d_int32_t seconds, d_int32_t minutes, d_int32_t hours, d_int32_t day, d_int32_t month,
              d_int32_t year);
  // Reads the 17-digit text YYYYMMDDhhmmssmmm; the empty text and "0" give 0, a time past the tick range the
  // largest value. Raises number_format_exception.
  explicit timestamp_t(const std::string& text);
  // Reads an RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT", the zone may be left out). Raises
  // timestamp_format_exception naming the bad piece and the whole text.
  explicit timestamp_t(lstr_t text);

  static timestamp_t from_ticks(d_int64_t ticks);
  // The calendar constructor plus milliseconds, saturating instead of wrapping: fields past the tick range (the
  // 17-digit texts reach the year 9999) give the largest value, fields before it the smallest.
  static timestamp_t from_calendar_saturated(d_int32_t milliseconds, d_int32_t seconds, d_int32_t minutes,
                                             d_int32_t hours, d_int32_t day, d_int32_t month, d_int32_t year);
  static constexpr d_int64_t largest_ticks = timegap_t::largest_ticks;

  // The count as an interval since 0001-01-01, for the interval operations (get, split_time).
  timegap_t since_origin() const { return timegap_t(ticks, timegap_t::tick); }

  d_int32_t julian_day() const;
  // 0 Monday ... 6 Sunday.
  d_int32_t weekday() const;
  // Year, month and day; 0, 0, 0 for the value 0. There is no year 0: 1 BC is -1.
  void split_date(d_int32_t& year, d_int32_t& month, d_int32_t& day) const;
  // split_date, storing the parts whose pointer is not null.
  void get_date(d_int32_t* day, d_int32_t* month, d_int32_t* year) const;
  // Seconds since 1970-01-01, clamped to 0 .. 2147483647.
  time_t to_time_t() const;
  // The number whose decimal digits read YYYYMMDDhhmmssmmm.
  d_uint64_t to_number() const;

  // YYYYMMDDhhmmssmmm, 17 characters; seventeen zeros for the value 0.
  std::string to_string() const;
  // YYYY/MM/DD hh:mm:ss.mmm
  std::string to_text() const;
  // Appends "Www, DD Mmm YYYY hh:mm:ss".
  std::string& to_rfc1123(std::string& text) const;
  // Appends the same and " GMT".
  std::string& to_rfc1123_gmt(std::string& text) const;
  // Appends the RFC 1123 text of the local time (time minus offset, offset being UTC minus local time as
  // local_time_offset gives it) and the zone, e.g. " +0300" for a host three hours ahead of UTC.
  static std::string& to_rfc1123_zoned(timestamp_t time, timegap_t offset, std::string& text);

  // 0 and the largest value give positive infinity; the date library raises its own errors for dates it refuses.
  boost::posix_time::ptime to_ptime() const;
  // Positive infinity gives the largest value; sub-second digits are dropped. Negative infinity and
  // not-a-date-time raise timestamp_format_exception.
  static timestamp_t from_ptime(const boost::posix_time::ptime& time);

  bool operator==(const timestamp_t& other) const { return ticks == other.ticks; }
  bool operator!=(const timestamp_t& other) const { return ticks != other.ticks; }
  bool operator<(const timestamp_t& other) const { return ticks < other.ticks; }
  bool operator<=(const timestamp_t& other) const { return ticks <= other.ticks; }
  bool operator>(const timestamp_t& other) const { return ticks > other.ticks; }
  bool operator>=(const timestamp_t& other) const { return ticks >= other.ticks; }

  d_int64_t ticks;

 private:
  struct raw_t {};
  timestamp_t(raw_t, d_int64_t value) : ticks(value) {}
};

// Tick arithmetic, modulo 2^64.
timegap_t operator-(timestamp_t later, timestamp_t earlier);
timestamp_t operator+(timestamp_t time, timegap_t gap);
timestamp_t operator-(timestamp_t time, timegap_t gap);
timegap_t operator+(timegap_t a, timegap_t b);
timegap_t operator-(timegap_t a, timegap_t b);

// Adds months to a (year, month 1..12) pair in place; the month wraps into the next or previous year.
void add_months(std::pair<d_int32_t, d_int32_t>& year_month, d_int32_t months);
