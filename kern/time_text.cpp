/*
 * Converts time stamps and intervals to text and reads time stamps back. The writers break a value
 * into calendar and clock fields and print those; the two reading constructors cut the text into
 * numbers and leave it to the calendar functions to turn them into ticks. What cannot be read
 * raises an exception quoting the text. The RFC 1123 writers append to the caller's string,
 * whereas the interval writers empty it first. local_time_offset returns UTC minus local time, the
 * sign that to_rfc1123_zoned expects.
 */
#include "kern/time_text.h"

#include <cstring>

#include "kern/callstack.h"
#include "kern/exception.h"
#include "kern/kernel.h"
#include "kern/lstr.h"

namespace {

// Indexed by timestamp_t::weekday(), with Monday as 0.
const char* const weekday_names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr size_t digit_text_length = 17;

struct fields_t {
  d_int32_t year = 0, month = 0, day = 0;
  d_int32_t hours = 0, minutes = 0, seconds = 0, milliseconds = 0;
};

// The date comes from the calendar split, the clock fields from the interval since the origin,
// whose split_time leaves whole days out.
fields_t split_fields(const timestamp_t& time) {
  fields_t f;
  time.split_date(f.year, f.month, f.day);
  time.since_origin().split_time(f.hours, f.minutes, f.seconds, f.milliseconds);
  return f;
}

const char* weekday_name_of(const timestamp_t& time) {
  // The remainder of a negative number is negative in C++, so 7 is added and the remainder taken
  // again: -1 gives 6, "Sun", and 3 stays 3, "Thu". The index is thus always within the table.
  return weekday_names[(time.weekday() % 7 + 7) % 7];
}

// Month 0, the month of the value 0, is written as January.
const char* month_name_of(d_int32_t month) {
  return month_names[month >= 1 && month <= 12 ? month - 1 : 0];
}

// Slices handed to "%.*s": the length as int, and never a null pointer.
int width(const lstr_t& text) {
  return static_cast<int>(text.length);
}

const char* bytes(const lstr_t& text) {
  return text.data ? text.data : "";
}

// Expects digits already checked by check_digit_text. For "20240229..." first 4 and count 2 give 0
// * 10 + 2 = 2. At most four digits are asked for, so the value cannot overflow.
d_int32_t digits_value(const std::string& text, size_t first, size_t count) {
  d_int32_t value = 0;
  for (size_t i = first; i < first + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

void check_digit_text(const std::string& text) {
  // The fields take 4 + 2 + 2 + 2 + 2 + 2 + 3 = 17 characters, so this length is what keeps the
  // constructor's fixed positions inside the text.
  if (text.size() != digit_text_length) {
    KERN_RAISE(number_format_exception, "not timestamp \"%s\" because of 17 digits expected, not %lu",
               text.c_str(), static_cast<unsigned long>(text.size()));
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') continue;
    // The position counts from 0. The byte is printed sign-extended, so 0xE9 appears as
    // 0xffffffe9.
    KERN_RAISE(number_format_exception,
               "not timestamp \"%s\" because of digits expected, not \"%c\" (0x%x) at position #%lu", text.c_str(),
               c, static_cast<unsigned>(static_cast<int>(static_cast<signed char>(c))), static_cast<unsigned long>(i));
  }
}

// A field of the RFC 1123 text converts as lstr_t::toul does; the calendar takes signed 32-bit fields, so a value
// above INT32_MAX is out of range rather than silently negative.
d_int32_t field_number(const lstr_t& field) {
  const d_uint32_t value = field.toul(10);
  if (value > static_cast<d_uint32_t>(INT32_MAX)) {
    KERN_RAISE(number_format_exception, "scanned number \"%.*s\" out of range", width(field), bytes(field));
  }
  return static_cast<d_int32_t>(value);
}

// One numeric field of the RFC 1123 reader: drops leading separators and cuts the field at the next one.
d_int32_t read_field(lstr_t& rest, const lstr_t& whole, const char* name, char separator, bool may_end_text,
                     const char* point_text) {
  callstack_t frame(__FILE_NAME__, __LINE__, point_text);
  // Drops the blank left behind the week day's comma, and repeated separators in general.
  rest.ltrim(separator);
  const lstr_t field = rest.split(separator, false);
  // Having nothing after the field means the text stopped too early, even if the field itself is a
  // good number: "Thu, 29" is refused at the day. Only the seconds may come last.
  if (!may_end_text && rest.empty()) {
    KERN_RAISE(timestamp_format_exception, "expected %s number at \"%.*s\" in \"%.*s\"", name, width(field),
               bytes(field), width(whole), bytes(whole));
  }
  try {
    return field_number(field);
  } catch (number_format_exception_shell_t& e) {
    // Copied before e.release() hands the exception over as the cause, so the new message does not
    // depend on e after that.
    const std::string cause_text = e.what();
    KERN_RAISE_CAUSE(timestamp_format_exception, e.release(),
                     "invalid %s number \"%.*s\" before \"%.*s\" in \"%.*s\" because of %s", name, width(field),
                     bytes(field), width(rest), bytes(rest), width(whole), bytes(whole), cause_text.c_str());
  }
}

// The first month name that the text is a prefix of; the empty text is January.
d_int32_t read_month(lstr_t& rest, const lstr_t& whole) {
  callstack_t frame(__FILE_NAME__, __LINE__, "parse month");
  const lstr_t month = rest.split(' ', false);
  if (rest.empty()) {
    KERN_RAISE(timestamp_format_exception, "expected month at \"%.*s\" in \"%.*s\"", width(month), bytes(month),
               width(whole), bytes(whole));
  }
  for (d_int32_t i = 0; i < 12; ++i) {
    // The comparison is case-sensitive and the first match wins: "Ma" is March and "Ju" is June.
    // The length test comes first so that memcmp never reads beyond a name, and bytes() keeps a
    // null pointer away from it.
    if (month.length <= 3 && std::memcmp(month_names[i], bytes(month), month.length) == 0) return i + 1;
  }
  KERN_RAISE(timestamp_format_exception, "invalid month at \"%.*s\" in \"%.*s\"", width(month), bytes(month),
             width(whole), bytes(whole));
}

void append_time_of_day(std::string& text, d_int32_t hours, d_int32_t minutes, d_int32_t seconds,
                        d_int32_t milliseconds) {
  text += str_format("%02d:%02d:%02d.%03d", hours % 100, minutes % 100, seconds % 100, milliseconds);
}

}  // namespace

std::string timestamp_t::to_string() const {
  const fields_t f = split_fields(*this);
  // The remainders hold each field to its width, which makes 4 + 5 * 2 + 3 = 17 digits, the length
  // the string constructor demands.
  return str_format("%04d%02d%02d%02d%02d%02d%03d", f.year % 10000, f.month % 100, f.day % 100, f.hours % 100,
                    f.minutes % 100, f.seconds % 100, f.milliseconds);
}

std::string timestamp_t::to_text() const {
  const fields_t f = split_fields(*this);
  return str_format("%04d/%02d/%02d %02d:%02d:%02d.%03d", f.year % 10000, f.month % 100, f.day % 100,
                    f.hours % 100, f.minutes % 100, f.seconds % 100, f.milliseconds);
}

std::string& timestamp_t::to_rfc1123(std::string& text) const {
  const fields_t f = split_fields(*this);
  // Milliseconds are dropped and no zone is applied; the fields are printed as they stand, for
  // example "Thu, 29 Feb 2024 13:05:09".
  text += str_format("%s, %02d %s %04d %02d:%02d:%02d", weekday_name_of(*this), f.day % 100,
                     month_name_of(f.month), f.year % 10000, f.hours % 100, f.minutes % 100, f.seconds % 100);
  return text;
}

// Only adds the word; the value must already be in GMT.
std::string& timestamp_t::to_rfc1123_gmt(std::string& text) const {
  return to_rfc1123(text) += " GMT";
}

// Takes a UTC time and an offset of UTC minus local time, so subtracting the offset gives the
// local clock to print.
std::string& timestamp_t::to_rfc1123_zoned(timestamp_t time, timegap_t offset, std::string& text) {
  (time - offset).to_rfc1123(text);
  const d_int64_t minutes = offset.get(timegap_t::minute, 0);
  // The zone text has the opposite sign of the offset: 300 minutes print as "-0500", and -330 as
  // "+0530", from 330 / 60 = 5 and 330 % 60 = 30.
  const char sign = minutes > 0 ? '-' : '+';
  const d_int64_t magnitude = minutes > 0 ? minutes : -minutes;
  text += str_format(" %c%02lld%02lld", sign, static_cast<long long>(magnitude / 60),
                     static_cast<long long>(magnitude % 60));
  return text;
}

timestamp_t::timestamp_t(const std::string& text) : ticks(0) {
  callstack_t frame(__FILE_NAME__, __LINE__, "timestamp_t::timestamp_t(const std::string&)");
  // The empty text and "0" both stand for the value 0 and skip the digit check.
  if (text.empty() || text == "0") return;
  check_digit_text(text);
  const d_int32_t year = digits_value(text, 0, 4);
  const d_int32_t month = digits_value(text, 4, 2);
  const d_int32_t day = digits_value(text, 6, 2);
  const d_int32_t hours = digits_value(text, 8, 2);
  const d_int32_t minutes = digits_value(text, 10, 2);
  const d_int32_t seconds = digits_value(text, 12, 2);
  const d_int32_t milliseconds = digits_value(text, 14, 3);
  // The fields are not negative, so their OR is 0 only when all of them are. Seventeen zeros mean
  // the value 0; month 0 and day 0 never reach the calendar.
  if ((year | month | day | hours | minutes | seconds | milliseconds) == 0) return;
  // A server writes 99991231235959999 for "never": past the tick range it means the latest time there is.
  ticks = from_calendar_saturated(milliseconds, seconds, minutes, hours, day, month, year).ticks;
}

timestamp_t::timestamp_t(lstr_t text) : ticks(0) {
  callstack_t frame(__FILE_NAME__, __LINE__, "timestamp_t::timestamp_t(lstr_t)");
  // Kept for the error texts, because rest shrinks with every field read.
  const lstr_t whole = text;
  lstr_t rest = text;
  // The week day is cut off at the comma and not compared with the date. The reads below each take
  // their field from the front of rest, so their order is the order of the text.
  const lstr_t week_day = rest.split(',', false);
  if (rest.empty()) {
    KERN_RAISE(timestamp_format_exception, "expected week day at \"%.*s\" in \"%.*s\"", width(week_day),
               bytes(week_day), width(whole), bytes(whole));
  }
  const d_int32_t day = read_field(rest, whole, "day", ' ', false, "parse day");
  const d_int32_t month = read_month(rest, whole);
  const d_int32_t year = read_field(rest, whole, "year", ' ', false, "parse year");
  const d_int32_t hours = read_field(rest, whole, "hours", ':', false, "parse hour");
  const d_int32_t minutes = read_field(rest, whole, "minutes", ':', false, "parse minute");
  const d_int32_t seconds = read_field(rest, whole, "seconds", ' ', true, "parse second");
  // After the seconds only the exact word "GMT" may follow. A numeric zone such as "+0530" is
  // refused, so the output of to_rfc1123_zoned does not read back here.
  if (!rest.empty() && !(rest == lstr_t(3, "GMT"))) {
    KERN_RAISE(timestamp_format_exception, "expected word \"GMT\" or nothing at \"%.*s\" in \"%.*s\"", width(rest),
               bytes(rest), width(whole), bytes(whole));
  }
  // Uses the plain calendar constructor, not the saturating one that the 17-digit form goes
  // through.
  ticks = timestamp_t(seconds, minutes, hours, day, month, year).ticks;
}

std::string& timegap_t::to_string(std::string& text) const {
  text.clear();
  const d_int64_t days = get(day, 0);
  if (days != 0) text += str_format("%llu-", static_cast<unsigned long long>(days));
  d_int32_t hours = 0, minutes = 0, seconds = 0, milliseconds = 0;
  split_time(hours, minutes, seconds, milliseconds);
  append_time_of_day(text, hours, minutes, seconds, milliseconds);
  return text;
}

std::string& timegap_t::to_short_string(std::string& text) const {
  // With whole days the full form is used, so zero hours and minutes stay: "1-00:00:01.500". Below
  // a day leading zero parts go: 65.25 s gives "01:05.250", and two hours and 1.5 s
  // "02:00:01.500".
  if (get(day, 0) != 0) return to_string(text);
  text.clear();
  d_int32_t hours = 0, minutes = 0, seconds = 0, milliseconds = 0;
  split_time(hours, minutes, seconds, milliseconds);
  if (hours != 0) {
    append_time_of_day(text, hours, minutes, seconds, milliseconds);
  } else if (minutes != 0) {
    text += str_format("%02d:%02d.%03d", minutes % 100, seconds % 100, milliseconds);
  } else {
    text += str_format("%02d.%03d", seconds % 100, milliseconds);
  }
  return text;
}

timegap_t local_time_offset(time_t t) {
  struct tm local;
  struct tm utc;
  safe_localtime(t, &local);
  safe_gmtime(t, &utc);
  // The offset is under a day, so across a year's end only the order of the two days matters.
  if (utc.tm_year != local.tm_year) {
    // Day numbers restart at the new year, so they are replaced by 0 and 1. Local 20:00 on 31
    // December with UTC 01:00 on 1 January gives (1 - 20) * 3600 + 86400 = 18000 s, five hours.
    const bool utc_later = utc.tm_year > local.tm_year;
    utc.tm_yday = utc_later ? 1 : 0;
    local.tm_yday = utc_later ? 0 : 1;
  }
  // Positive west of Greenwich. UTC 01:00 and local 06:30 on the same day give -5 * 3600 - 30 * 60
  // = -19800 s, which is -330 minutes.
  const d_int64_t seconds = (utc.tm_hour - local.tm_hour) * 3600 + (utc.tm_min - local.tm_min) * 60 +
                            (utc.tm_sec - local.tm_sec) + static_cast<d_int64_t>(utc.tm_yday - local.tm_yday) * 86400;
  return timegap_t(seconds, timegap_t::second);
}
