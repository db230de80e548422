/*
 * Checks the text forms of time stamps and intervals in both directions. Writers are compared with
 * fixed texts, while the 17-digit reader and the RFC 1123 reader are compared with times built
 * from fields given as second, minute, hour, day, month, year. Random round trips tie writers and
 * readers together, and the error tests compare whole messages. The last test asks for the local
 * offset under chosen time zones, which changes the environment of the process, so its fixture
 * puts the old zone back.
 */
#include "kern/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>

#include "kern/exception.h"
#include "kern/lstr.h"

namespace {

// The calendar constructor used here ends at whole seconds, so milliseconds are added as an
// interval.
timestamp_t with_milliseconds(timestamp_t time, d_int64_t milliseconds) {
  return time + timegap_t(milliseconds, timegap_t::millisecond);
}

// Supplies the expected year for texts whose year is 0, which the readers replace by the current
// one. It is taken in UTC, and tm_year counts from 1900.
d_int32_t current_utc_year() {
  const time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  return utc.tm_year + 1900;
}

std::string rfc1123(const timestamp_t& time) {
  std::string text;
  return time.to_rfc1123(text);
}

std::string rfc1123_gmt(const timestamp_t& time) {
  // The text that is already there shows that the GMT form appends, so a header name can be
  // written first.
  std::string text = "Date: ";
  return time.to_rfc1123_gmt(text);
}

TEST(time_text_writers, every_form_of_a_time_stamp) {
  struct case_t {
    const char* what;
    timestamp_t time;
    const char* digits;
    const char* readable;
    const char* rfc;
  };
  // Zero ticks mean no time and give zero in each numeric field, while tick 1 is already the first
  // instant of year 1. The last row's 6 November and the row before it, 6 December, differ only in
  // the month, which checks the week day across months.
  const case_t cases[] = {
      {"ordinary", with_milliseconds(timestamp_t(56, 34, 12, 5, 1, 2009), 789), "20090105123456789",
       "2009/01/05 12:34:56.789", "Mon, 05 Jan 2009 12:34:56"},
      {"no time", timestamp_t::from_ticks(0), "00000000000000000", "0000/00/00 00:00:00.000",
       "Mon, 00 Jan 0000 00:00:00"},
      {"first instant", timestamp_t::from_ticks(1), "00010101000000000", "0001/01/01 00:00:00.000",
       "Mon, 01 Jan 0001 00:00:00"},
      {"largest", timestamp_t::from_ticks(timestamp_t::largest_ticks), "29231009215248547",
       "2923/10/09 21:52:48.547", "Sat, 09 Oct 2923 21:52:48"},
      {"leap day", with_milliseconds(timestamp_t(59, 59, 23, 29, 2, 2000), 5), "20000229235959005",
       "2000/02/29 23:59:59.005", "Tue, 29 Feb 2000 23:59:59"},
      {"sunday in december", timestamp_t(37, 49, 8, 6, 12, 1994), "19941206084937000", "1994/12/06 08:49:37.000",
       "Tue, 06 Dec 1994 08:49:37"},
      {"sunday", timestamp_t(37, 49, 8, 6, 11, 1994), "19941106084937000", "1994/11/06 08:49:37.000",
       "Sun, 06 Nov 1994 08:49:37"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.time.to_string(), c.digits);
    EXPECT_EQ(c.time.to_text(), c.readable);
    EXPECT_EQ(rfc1123(c.time), c.rfc);
    EXPECT_EQ(rfc1123_gmt(c.time), std::string("Date: ") + c.rfc + " GMT");
  }
}

TEST(time_text_writers, zoned_rfc1123_shows_local_time_and_zone) {
  struct case_t {
    const char* what;
    timegap_t offset;  // UTC minus local time
    const char* expected;
  };
  const timestamp_t noon_utc(0, 0, 12, 5, 1, 2009);
  // Local time is UTC minus the offset, so the zone in the text has the opposite sign: noon minus
  // -3 hours is 15:00 with +0300. The interval fields run second, minute, hour, day, so (0, 30, 5,
  // 0) is five and a half hours. With -13 hours the date and the week day move on too.
  const case_t cases[] = {
      {"three hours ahead of UTC", timegap_t(-3, timegap_t::hour), "Mon, 05 Jan 2009 15:00:00 +0300"},
      {"five and a half hours behind", timegap_t(0, 30, 5, 0), "Mon, 05 Jan 2009 06:30:00 -0530"},
      {"UTC itself", timegap_t(0, timegap_t::second), "Mon, 05 Jan 2009 12:00:00 +0000"},
      {"across midnight", timegap_t(-13, timegap_t::hour), "Tue, 06 Jan 2009 01:00:00 +1300"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    EXPECT_EQ(timestamp_t::to_rfc1123_zoned(noon_utc, c.offset, text), c.expected);
  }
}

TEST(digit_text_reader, reads_what_the_writer_writes) {
  const timestamp_t time = with_milliseconds(timestamp_t(56, 34, 12, 5, 1, 2009), 789);
  EXPECT_EQ(timestamp_t(std::string("20090105123456789")), time);
  std::mt19937_64 random(20090105);
  // One millisecond is 100000 ticks, so this is the number of whole milliseconds up to the largest
  // time.
  const d_int64_t milliseconds_in_range = timestamp_t::largest_ticks / 100000;
  for (int i = 0; i < 2000; ++i) {
    // Samples are whole milliseconds, since the text holds nothing finer. Adding 100000 ticks
    // keeps a sample from being zero, which means no time, and the highest possible sample still
    // does not pass the largest time.
    const timestamp_t sample = timestamp_t::from_ticks(
        static_cast<d_int64_t>(random() % static_cast<d_uint64_t>(milliseconds_in_range)) * 100000 + 100000);
    SCOPED_TRACE(sample.ticks);
    ASSERT_EQ(timestamp_t(sample.to_string()), sample);
  }
}

TEST(digit_text_reader, zero_texts_give_no_time) {
  // Besides the full row of zeros, only the empty text and a lone "0" are shown to mean no time; a
  // lone "1" is an error, as a later test checks.
  for (const char* text : {"", "0", "00000000000000000"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(timestamp_t(std::string(text)).ticks, 0);
  }
}

TEST(digit_text_reader, fields_are_not_limited) {
  // Month 13 of 2009 runs over into January 2010. February 2009 has 28 days, so its day 30 becomes
  // 2 March. A zero year with other fields set means the current year.
  EXPECT_EQ(timestamp_t(std::string("20091305000000000")), timestamp_t(0, 0, 0, 5, 1, 2010));
  EXPECT_EQ(timestamp_t(std::string("20090230000000000")), timestamp_t(0, 0, 0, 2, 3, 2009));
  EXPECT_EQ(timestamp_t(std::string("00000105123456000")), timestamp_t(56, 34, 12, 5, 1, current_utc_year()));
}

// "Never expires" from a server must not wrap into a time long past.
TEST(digit_text_reader, times_past_the_tick_range_clamp_to_the_largest_time) {
  const timestamp_t largest = timestamp_t::from_ticks(timestamp_t::largest_ticks);
  struct case_t {
    const char* text;
    d_int64_t ticks;
  };
  // The text ends at milliseconds, so the largest time's own text reads back as the first tick of
  // that millisecond, which is largest minus largest % 100000. The row one millisecond earlier
  // lies another 100000 ticks lower. From one millisecond later on, the result is the largest time
  // itself.
  const case_t cases[] = {
      {"99991231235959999", largest.ticks},
      {"29240101000000000", largest.ticks},
      {"29231009215248548", largest.ticks},  // one millisecond past the largest time
      {"29231009215248547", largest.ticks - largest.ticks % 100000},
      {"29231009215248546", largest.ticks - largest.ticks % 100000 - 100000},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(timestamp_t(std::string(c.text)).ticks, c.ticks);
  }
  // A default-constructed time stamp is the present, so this states the purpose of clamping: such
  // a time must still lie ahead.
  EXPECT_GT(timestamp_t(std::string("99991231235959999")), timestamp_t());
}

TEST(digit_text_reader, errors_name_the_text_and_the_fault) {
  struct case_t {
    std::string text;
    const char* error;
  };
  // Positions count from 0, so the 17th character is #16. A leading blank or sign is refused,
  // although common number parsers would take it. Byte 0x80 appears as 0xffffff80 because it is
  // widened from a signed char. Its literal is split, or the hex escape would swallow the digits
  // that follow.
  const case_t cases[] = {
      {"2009010512345678", "not timestamp \"2009010512345678\" because of 17 digits expected, not 16"},
      {"200901051234567890", "not timestamp \"200901051234567890\" because of 17 digits expected, not 18"},
      {"1", "not timestamp \"1\" because of 17 digits expected, not 1"},
      {"2009010512345678x",
       "not timestamp \"2009010512345678x\" because of digits expected, not \"x\" (0x78) at position #16"},
      {" 0090105123456789",
       "not timestamp \" 0090105123456789\" because of digits expected, not \" \" (0x20) at position #0"},
      {"+0090105123456789",
       "not timestamp \"+0090105123456789\" because of digits expected, not \"+\" (0x2b) at position #0"},
      {"2009010512\x80" "456789",
       "not timestamp \"2009010512\x80" "456789\" because of digits expected, not \"\x80\" (0xffffff80) at "
       "position #10"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      timestamp_t time(c.text);
      ADD_FAILURE() << "read as " << time.ticks;
    } catch (const number_format_exception_shell_t& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

using rfc1123_error_check_t = std::function<void(const timestamp_format_exception_shell_t&)>;

// Reads text as an RFC 1123 date, which must fail, and hands the error to check.
void expect_rfc1123_rejected(const char* text, const rfc1123_error_check_t& check) {
  // Only the expected exception type is caught, so a different one escapes and fails the calling
  // test.
  try {
    // The extra parentheses are needed: without them the line would declare a function named time
    // instead of an object.
    timestamp_t time((lstr_t(text)));
    ADD_FAILURE() << "read as " << time.to_text();
  } catch (const timestamp_format_exception_shell_t& e) {
    check(e);
  }
}

struct rfc_case_t {
  const char* text;
  timestamp_t expected;
};

TEST(rfc1123_reader, reads_dates_with_and_without_zone) {
  const timestamp_t sunday(37, 49, 8, 6, 11, 1994);
  // A shortened month takes the first one in calendar order that begins with it, so "J" is January
  // and "Ju" is June, not July. The blank after the comma may be missing, and day and hour may
  // have a single digit.
  const rfc_case_t cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", sunday},
      {"Sun, 06 Nov 1994 08:49:37", sunday},
      {"Sun,06 Nov 1994 08:49:37", sunday},
      {"Sun, 6 Nov 1994 8:49:37", sunday},
      {"Sun,   06 Nov 1994 08:49:37", sunday},          // a run of blanks before a number field
      {"Whatever, 06 Nov 1994 08:49:37 GMT", sunday},   // the week day is not checked
      {"Sun, 06 No 1994 08:49:37", sunday},             // a prefix of a month name
      {"Sun, 06 J 1994 08:49:37", timestamp_t(37, 49, 8, 6, 1, 1994)},
      {"Sun, 06 Ju 1994 08:49:37", timestamp_t(37, 49, 8, 6, 6, 1994)},
      {"Sun, 06 Dec 1994 08:49:37", timestamp_t(37, 49, 8, 6, 12, 1994)},
      {"Sun, 30 Feb 1994 08:49:37", timestamp_t(37, 49, 8, 2, 3, 1994)},  // fields are not limited
      {"Sun, 06 Nov 0 08:49:37", timestamp_t(37, 49, 8, 6, 11, current_utc_year())},
  };
  for (const rfc_case_t& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(timestamp_t(lstr_t(c.text)), c.expected);
  }
}

TEST(rfc1123_reader, reads_back_what_the_writer_writes) {
  std::mt19937_64 random(19941106);
  for (int i = 0; i < 500; ++i) {
    // The limit is the start of the year 2100 in UTC, so samples lie between 1970 and 2099. They
    // are whole seconds, because this format carries no fraction.
    const time_t t = static_cast<time_t>(random() % 4102444800u);
    const timestamp_t sample(timestamp_t::from_time_t, t);
    std::string text;
    sample.to_rfc1123_gmt(text);
    SCOPED_TRACE(text);
    ASSERT_EQ(timestamp_t(lstr_t(text)), sample);
  }
}

TEST(rfc1123_reader, errors_name_the_piece_and_the_whole_text) {
  struct case_t {
    const char* text;
    const char* error;
  };
  // Each piece before the seconds must be followed by its separator and more text, so "Sun, 06"
  // already fails at the day. Month names must match in case and may be shorter than three letters
  // but not longer: "No" is read, "Nove" is not. After the seconds only the exact word GMT may
  // follow, and a trailing blank counts as part of that word.
  const case_t cases[] = {
      {"Sun 06 Nov 1994 08:49:37 GMT",
       "expected week day at \"Sun 06 Nov 1994 08:49:37 GMT\" in \"Sun 06 Nov 1994 08:49:37 GMT\""},
      {"Sun,", "expected week day at \"Sun\" in \"Sun,\""},
      {"", "expected week day at \"\" in \"\""},
      {"Sun, 06", "expected day number at \"06\" in \"Sun, 06\""},
      {"Sun, 06 Nov", "expected month at \"Nov\" in \"Sun, 06 Nov\""},
      {"Sun, 06 Xyz 1994 08:49:37", "invalid month at \"Xyz\" in \"Sun, 06 Xyz 1994 08:49:37\""},
      {"Sun, 06 Nove 1994 08:49:37", "invalid month at \"Nove\" in \"Sun, 06 Nove 1994 08:49:37\""},
      {"Sun, 06 nov 1994 08:49:37", "invalid month at \"nov\" in \"Sun, 06 nov 1994 08:49:37\""},
      {"Sun, 06 Nov 1994", "expected year number at \"1994\" in \"Sun, 06 Nov 1994\""},
      {"Sun, 06 Nov 1994 08", "expected hours number at \"08\" in \"Sun, 06 Nov 1994 08\""},
      {"Sun, 06 Nov 1994 08:49", "expected minutes number at \"49\" in \"Sun, 06 Nov 1994 08:49\""},
      {"Sun, 06 Nov 1994 08:49:37 UTC",
       "expected word \"GMT\" or nothing at \"UTC\" in \"Sun, 06 Nov 1994 08:49:37 UTC\""},
      {"Sun, 06 Nov 1994 08:49:37 GMT ",
       "expected word \"GMT\" or nothing at \"GMT \" in \"Sun, 06 Nov 1994 08:49:37 GMT \""},
      {"Sun, 06 Nov 1994 08:49:37 gmt",
       "expected word \"GMT\" or nothing at \"gmt\" in \"Sun, 06 Nov 1994 08:49:37 gmt\""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    expect_rfc1123_rejected(c.text,
                            [&](const timestamp_format_exception_shell_t& e) { EXPECT_STREQ(e.what(), c.error); });
  }
}

TEST(rfc1123_reader, bad_numbers_carry_the_conversion_error_as_cause) {
  struct case_t {
    const char* text;
    const char* error;
    const char* cause;
  };
  // The message shows the bad piece, the text left after it and the whole input, followed by the
  // cause. The position in the cause counts from 0 within the piece, so the x in "6x" is at 1.
  // "-1" converts as a number but falls outside the allowed range.
  const case_t cases[] = {
      {"Sun, 6x Nov 1994 08:49:37",
       "invalid day number \"6x\" before \"Nov 1994 08:49:37\" in \"Sun, 6x Nov 1994 08:49:37\" because of "
       "illegal char \\x78 in string \"6x\" at position 1",
       "illegal char \\x78 in string \"6x\" at position 1"},
      {"Sun, 06 Nov 1994 08:4a:37",
       "invalid minutes number \"4a\" before \"37\" in \"Sun, 06 Nov 1994 08:4a:37\" because of "
       "illegal char \\x61 in string \"4a\" at position 1",
       "illegal char \\x61 in string \"4a\" at position 1"},
      {"Sun, 06 Nov 1994 08:49:3.7",
       "invalid seconds number \"3.7\" before \"\" in \"Sun, 06 Nov 1994 08:49:3.7\" because of "
       "illegal char \\x2e in string \"3.7\" at position 1",
       "illegal char \\x2e in string \"3.7\" at position 1"},
      // A year beyond the calendar's signed fields is out of range rather than silently negative.
      {"Sun, 06 Nov 4294967295 08:49:37",
       "invalid year number \"4294967295\" before \"08:49:37\" in \"Sun, 06 Nov 4294967295 08:49:37\" because of "
       "scanned number \"4294967295\" out of range",
       "scanned number \"4294967295\" out of range"},
      {"Sun, -1 Nov 1994 08:49:37",
       "invalid day number \"-1\" before \"Nov 1994 08:49:37\" in \"Sun, -1 Nov 1994 08:49:37\" because of "
       "scanned number \"-1\" out of range",
       "scanned number \"-1\" out of range"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    expect_rfc1123_rejected(c.text, [&](const timestamp_format_exception_shell_t& e) {
      EXPECT_STREQ(e.what(), c.error);
      // These assertions guard the pointers used below. A failing one returns from the lambda
      // only, so the loop still goes on to the next row.
      ASSERT_NE(e.object(), nullptr);
      ASSERT_NE(e.object()->cause(), nullptr);
      EXPECT_STREQ(e.object()->cause()->what(), c.cause);
      // what() already ends with the cause and full_what() adds the cause once more, so the
      // expected text holds it twice.
      EXPECT_EQ(e.full_what(), std::string(c.error) + " because of " + c.cause);
    });
  }
}

TEST(interval_text, long_and_short_forms) {
  struct case_t {
    const char* what;
    timegap_t gap;
    const char* full;
    const char* short_form;
  };
  // The full form writes hours, minutes and seconds even when they are zero, and the days only
  // when there are some; the short form drops leading zero units down to the seconds. Fields run
  // second, minute, hour, day, so (4, 3, 2, 1) is "1-02:03:04". 99999 ticks are one short of a
  // millisecond and show as .000.
  const case_t cases[] = {
      {"days", timegap_t(4, 3, 2, 1) + timegap_t(5, timegap_t::millisecond), "1-02:03:04.005", "1-02:03:04.005"},
      {"under a minute", timegap_t(59500, timegap_t::millisecond), "00:00:59.500", "59.500"},
      {"exactly an hour", timegap_t(1, timegap_t::hour), "01:00:00.000", "01:00:00.000"},
      {"minutes", timegap_t(5, 3, 0, 0), "00:03:05.000", "03:05.000"},
      {"zero", timegap_t(0, timegap_t::tick), "00:00:00.000", "00.000"},
      {"many days", timegap_t(0, 0, 0, 400), "400-00:00:00.000", "400-00:00:00.000"},
      {"sub-millisecond ticks are dropped", timegap_t(99999, timegap_t::tick), "00:00:00.000", "00.000"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // Both interval writers replace the old content, unlike to_rfc1123_gmt, which appends. The
    // text is set again before the second call so that each is tested alone.
    std::string text = "previous content";
    EXPECT_EQ(c.gap.to_string(text), c.full);
    text = "previous content";
    EXPECT_EQ(c.gap.to_short_string(text), c.short_form);
  }
}

// Runs with a chosen time zone and restores the process's own afterwards.
class local_time_offset_test : public testing::Test {
 protected:
  void SetUp() override {
    // The text is copied into a member at once, because the pointer from getenv may no longer be
    // valid after setenv changes the variable.
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Changing TZ alone does not reliably reach the C library's time functions; tzset makes them
    // take up the restored value.
    tzset();
  }
  // Affects the whole process, not just the calling test, so no other thread should be working
  // with local time meanwhile.
  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Tells an unset TZ from an empty one, which mean different things, so that TearDown can remove
  // the variable instead of setting it to empty text.
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(local_time_offset_test, is_utc_minus_local_time) {
  struct case_t {
    const char* tz;
    time_t at;
    d_int64_t seconds;
  };
  const time_t mid_2020 = 1593561600;              // 2020-07-01 00:00:00 UTC
  const time_t utc_new_year_eve = 1609452000;      // 2020-12-31 22:00:00 UTC, 2021 three hours east
  const time_t utc_new_year_morning = 1609466400;  // 2021-01-01 02:00:00 UTC, still 2020 five hours west
  // In a POSIX TZ value the number is what must be added to local time to get UTC, so "UTC-3" lies
  // east and matches the sign of the result. "UTC-5:30" gives -(5 * 3600 + 30 * 60) = -19800. In
  // the last two rows the UTC date and the local date fall in different years, which would upset a
  // calculation based on the day of the year alone.
  const case_t cases[] = {
      {"UTC0", mid_2020, 0},
      {"UTC-3", mid_2020, -10800},
      {"UTC+5", mid_2020, 18000},
      {"UTC-5:30", mid_2020, -19800},
      {"UTC-3", utc_new_year_eve, -10800},
      {"UTC+5", utc_new_year_morning, 18000},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tz << " at " << c.at);
    use_zone(c.tz);
    EXPECT_EQ(local_time_offset(c.at).get(timegap_t::second, 0), c.seconds);
  }
}

}  // namespace
