/*
 * Compares text helpers with exact expected strings: percent escaping, decimal and hex writers,
 * interval, size and time stamp texts, trimming, case changes and error line splitting. Small
 * wrappers turn the buffer-and-length encoders and the decoder into functions from string to
 * string, so the escape tests can feed the output of either encoder into the one decoder. Most
 * tests walk a table of cases and name the running row with SCOPED_TRACE. Tests that depend on the
 * clock compare a leading part of the text or use a time well in the future.
 */
#include "kern/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kern/exception.h"
#include "kern/timestamp.h"

namespace {

// Passes the size along with the data, so zero bytes inside the input reach the encoder. The
// encoder appends, so starting from an empty string leaves its output alone in the result.
std::string stored_encoding(const std::string& bytes) {
  std::string out;
  quote_string(bytes.data(), bytes.size(), out);
  return out;
}

std::string protocol_encoding(const std::string& bytes) {
  // quoted_length has to run first, because quote_to_buffer writes into a buffer of exactly that
  // size. For " \n" that is 4 bytes, for "%S%N". The resize then cuts the string to the count the
  // encoder returned.
  std::string out(quoted_length(bytes.data(), bytes.size()), '?');
  out.resize(quote_to_buffer(bytes.data(), bytes.size(), &out[0]));
  return out;
}

// An error from the decoder leaves this helper as an exception, so callers that expect a result
// fail if the text is malformed.
std::string decoded(const std::string& text) {
  std::string out;
  dequote_string(lstr_t(text), out);
  return out;
}

TEST(percent_escape, both_encoders_write_their_own_forms) {
  struct case_t {
    std::string input;
    std::string stored;
    std::string protocol;
  };
  // Pairs have codes of their own: a comma with a blank is %M, CR with LF is %L. In "\r\r\n" the
  // first CR has no LF after it and is escaped alone, then the pair follows. In ",, " the first
  // comma stays and the second joins the blank. The row that starts with a zero byte gives its
  // length, since a plain literal would end there.
  const case_t cases[] = {
      {"", "%Z", "%Z"},
      {"a, b%\r\n", "a%Mb%P%L", "a%Mb%P%L"},
      {"\x09\xe9", "%09%e9", "%T%E9"},
      {"\r\r\n", "%0d%L", "%R%L"},
      {"x\r", "x%0d", "x%R"},
      {"x,", "x,", "x,"},
      {",, ", ",%M", ",%M"},
      {" \n", "%S%0a", "%S%N"},
      {std::string("\x00\x1f\x7f\xff", 4), "%00%1f%7f%ff", "%00%1F%7F%FF"},
      {"!~azAZ09", "!~azAZ09", "!~azAZ09"},
      {"%Z", "%PZ", "%PZ"},
      {"\n\r", "%0a%0d", "%N%R"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(stored_encoding(c.input), c.stored);
    EXPECT_EQ(protocol_encoding(c.input), c.protocol);
    // The length belongs to the protocol form, not the stored one: a tab and 0xE9 take 5
    // characters as "%T%E9" but 6 as "%09%e9".
    EXPECT_EQ(quoted_length(c.input.data(), c.input.size()), c.protocol.size());
  }
}

// Empty input still writes its marker %Z, so the second call adds two characters rather than none.
TEST(percent_escape, quote_string_appends_to_what_the_string_holds) {
  std::string out = "head ";
  quote_string("a b", 3, out);
  quote_string("", 0, out);
  EXPECT_EQ(out, "head a%Sb%Z");
}

TEST(percent_escape, decoder_reads_both_forms) {
  struct case_t {
    std::string input;
    std::string expected;
  };
  // Hex digits are accepted in either case, and bytes outside an escape pass through unchanged,
  // even a raw blank or control byte. The marker %Z decodes to nothing when it is the whole text.
  const case_t cases[] = {
      {"", ""},
      {"%Z", ""},
      {"%e9%E9%T", "\xe9\xe9\t"},
      {"a%Mb%P%L", "a, b%\r\n"},
      {"%S%R%N%09%0d%0a", " \r\n\t\r\n"},
      {"%00", std::string(1, '\0')},
      {"a b\x01", "a b\x01"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(decoded(c.input), c.expected);
  }
}

// The decoder replaces the old content of the output and leaves there what it had decoded before
// the error.
TEST(percent_escape, decoder_raises_the_exact_error_texts_and_keeps_the_decoded_head) {
  struct case_t {
    std::string input;
    std::string error;
    std::string head;
  };
  // %Z counts as the empty marker only when it stands alone, so "xx%Z" is an error. The reported
  // position lies just past the bad escape: in "a%S%zzcd" the escape %zz takes offsets 3 to 5,
  // which gives 6.
  const case_t cases[] = {
      {"abc%", "single % at end: \"abc%\"", "abc"},
      {"%", "single % at end: \"%\"", ""},
      {"%4", "single char after %: \"%4\"", ""},
      {"xx%Z", "single char after %: \"xx%Z\"", "xx"},
      {"%p", "single char after %: \"%p\"", ""},
      {"%Zx", "invalid quoted string \"%Zx\" at 3", ""},
      {"%4g", "invalid quoted string \"%4g\" at 3", ""},
      {"%pq", "invalid quoted string \"%pq\" at 3", ""},
      {"a%S%zzcd", "invalid quoted string \"a%S%zzcd\" at 6", "a "},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.input);
    std::string out = "old content";
    try {
      dequote_string(lstr_t(c.input), out);
      // Reached only if nothing was thrown. The failure is not fatal, so the output is still
      // compared below.
      ADD_FAILURE() << "no error";
    } catch (const quoted_format_exception_shell_t& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(out, c.head);
  }
}

TEST(percent_escape, round_trips_random_bytes_with_agreeing_lengths) {
  // Bytes drawn mostly from the ones that have escapes of their own, so that pairs and near-pairs occur often.
  const std::string special("\r\n, %\t\x7f\x80");
  // A fixed seed makes the engine yield the same numbers on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(20131022);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 47, so the empty string can come up too.
    std::string input(rng() % 48, '\0');
    for (char& c : input) c = rng() % 2 ? special[rng() % special.size()] : static_cast<char>(rng() % 256);
    SCOPED_TRACE(bytes_to_hex(input.data(), input.size()));

    const std::string stored = stored_encoding(input);
    const std::string protocol = protocol_encoding(input);
    EXPECT_EQ(quoted_length(input.data(), input.size()), protocol.size());
    EXPECT_EQ(decoded(stored), input);
    EXPECT_EQ(decoded(protocol), input);
    // Both forms must stay within printable ASCII without the blank. Where char is signed, a byte
    // from 0x80 up is negative and fails the lower bound; where it is unsigned, it fails the upper
    // one.
    for (const std::string* text : {&stored, &protocol})
      for (char c : *text) ASSERT_TRUE(c >= 0x21 && c <= 0x7E) << *text;
  }
}

TEST(decimal_text, writers_give_exact_texts_at_every_width) {
  struct case_t {
    std::function<void(std::string&)> append;
    std::string expected;
  };
  // The smallest signed values matter because they have no positive counterpart of the same width,
  // so a writer that simply negated them would overflow. The long rows use small values, which
  // hold whether long has 4 or 8 bytes.
  const case_t cases[] = {
      {[](std::string& s) { append_u64(0, s); }, "0"},
      {[](std::string& s) { append_u64(UINT64_MAX, s); }, "18446744073709551615"},
      {[](std::string& s) { append_i64(INT64_MIN, s); }, "-9223372036854775808"},
      {[](std::string& s) { append_i64(INT64_MAX, s); }, "9223372036854775807"},
      {[](std::string& s) { append_uint(UINT32_MAX, s); }, "4294967295"},
      {[](std::string& s) { append_ulong(7, s); }, "7"},
      {[](std::string& s) { append_int(INT32_MIN, s); }, "-2147483648"},
      {[](std::string& s) { append_long(-1, s); }, "-1"},
      {[](std::string& s) { append_ushort(65535, s); }, "65535"},
      {[](std::string& s) { append_short(-32768, s); }, "-32768"},
      {[](std::string& s) { append_uchar(255, s); }, "255"},
      {[](std::string& s) { append_schar(-128, s); }, "-128"},
      {[](std::string& s) { append_double(-1.5, s); }, "-1.500000"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.expected);
    // The prefix shows that the writers append instead of replacing.
    std::string text = "x=";
    c.append(text);
    EXPECT_EQ(text, "x=" + c.expected);
  }
}

TEST(decimal_text, print_writers_return_the_count_written) {
  struct case_t {
    std::function<size_t(char*)> print;
    std::string expected;
  };
  const case_t cases[] = {
      {[](char* b) { return print_int(INT32_MIN, b); }, "-2147483648"},
      {[](char* b) { return print_long(INT32_MAX, b); }, "2147483647"},
      {[](char* b) { return print_u64(UINT64_MAX, b); }, "18446744073709551615"},
      {[](char* b) { return print_i64(INT64_MIN, b); }, "-9223372036854775808"},
      {[](char* b) { return print_uint(0, b); }, "0"},
      {[](char* b) { return print_ulong(UINT32_MAX, b); }, "4294967295"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.expected);
    // The longest texts here have 20 characters, so 24 bytes leave room to look at the byte after
    // the last digit.
    char buffer[24];
    std::memset(buffer, '#', sizeof buffer);
    const size_t count = c.print(buffer);
    EXPECT_EQ(std::string(buffer, count), c.expected);
    EXPECT_EQ(buffer[count], '#');  // no terminating zero
  }
}

// to_hex32 and to_hex64 pad to full width in upper case, and append_hex32 adds the 0x prefix: 171
// is 0xAB. The dumps use lower case and put the byte count first, in decimal or as eight hex
// digits depending on the flag.
TEST(hex_text, full_width_upper_case_digits) {
  EXPECT_EQ(to_hex32(0), "00000000");
  EXPECT_EQ(to_hex32(0xDEADBEEF), "DEADBEEF");
  EXPECT_EQ(to_hex64(1), "0000000000000001");
  EXPECT_EQ(to_hex64(0xFEDCBA9876543210ull), "FEDCBA9876543210");
  std::string out = "p=";
  append_hex32(171, out);
  EXPECT_EQ(out, "p=0x000000AB");
  EXPECT_EQ(hex_dump("\x01\xab", 2, false), "2 01ab");
  EXPECT_EQ(hex_dump("\x01\xab", 2, true), "00000002 01ab");
  EXPECT_EQ(hex_dump("", 0, false), "0 ");
  EXPECT_EQ(bytes_to_hex("\x00\x7f\xff", 3), "007fff");
}

TEST(interval_text, elapsed_time_leaves_out_leading_zero_parts) {
  struct case_t {
    timegap_t gap;
    std::string expected;
  };
  // Once a unit is shown, the smaller ones follow even when zero: an hour is "01:00:00.000". 61007
  // ms is one minute, one second and 7 ms, hence "01:01.007". A negative gap is written as a minus
  // sign and its magnitude.
  const case_t cases[] = {
      {timegap_t(0, timegap_t::tick), "00.000"},
      {timegap_t(5, timegap_t::millisecond), "00.005"},
      {timegap_t(1500, timegap_t::millisecond), "01.500"},
      {timegap_t(61007, timegap_t::millisecond), "01:01.007"},
      {timegap_t(59, timegap_t::minute), "59:00.000"},
      {timegap_t(1, timegap_t::hour), "01:00:00.000"},
      {timegap_t(0, 1, 1, 1) + timegap_t(7, timegap_t::millisecond), "1-01:01:00.007"},
      {timegap_t(12, timegap_t::day), "12-00:00:00.000"},
      {timegap_t(-1500, timegap_t::millisecond), "-01.500"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(elapsed_time(c.gap), c.expected);
  }
}

TEST(interval_text, since_texts_measure_from_now) {
  const std::string two_days = elapsed_since(timestamp_t() - timegap_t(2, timegap_t::day));
  // Ten characters reach to the whole seconds and leave out the milliseconds, which move on
  // between the two clock readings.
  EXPECT_EQ(two_days.substr(0, 10), "2-00:00:00") << two_days;
  const std::string past = since_text(static_cast<d_int64_t>(std::time(nullptr)) - 2 * 86400);
  // Leaving out the last digit of the seconds tolerates a delay of up to nine seconds.
  EXPECT_EQ(past.substr(0, 6), "2-00:0") << past;  // no hours field when the hours are zero
  // A time still to come gives zero, not a negative or wrapped interval.
  EXPECT_EQ(since_text(static_cast<d_int64_t>(std::time(nullptr)) + 1000), "00:00");
}

TEST(small_utilities, white_space_fields_and_case) {
  struct trim_case_t {
    std::string input;
    std::string trimmed;
    bool outer_space;
  };
  const trim_case_t trims[] = {
      {" \t\n\v\f\rx y\r\n", "x y", true}, {"   ", "", true}, {"", "", false}, {"x ", "x", true}, {"x y", "x y", false},
  };
  for (const trim_case_t& c : trims) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(has_outer_space(c.input), c.outer_space);
    std::string text = c.input;
    trim_string(text);
    EXPECT_EQ(text, c.trimmed);
  }
  // Empty text has no fields; otherwise the count is the separators plus one, so the three commas
  // in "a,,b," make four fields, two of them empty.
  EXPECT_EQ(count_fields("", ','), 0u);
  EXPECT_EQ(count_fields("a", ','), 1u);
  EXPECT_EQ(count_fields("a,,b,", ','), 4u);
  // The byte 0xC9 lies outside ASCII and must come through unchanged.
  EXPECT_EQ(lower_copy(5, "AbC1\xC9"), "abc1\xC9");
  EXPECT_EQ(upper_copy(4, "aBc1"), "ABC1");
  EXPECT_EQ(wide_upper(L"abc-xyz"), L"ABC-XYZ");
  EXPECT_EQ(wide_lower(L"ABC-XYZ"), L"abc-xyz");
}

TEST(small_utilities, random_string_draws_lengths_and_letters_in_range) {
  const std::string alphabet = "qwertyuiopasdfghjklzxcvbnm1234567890QWERTYUIOPASDFGHJKLZXCVBNM";
  std::string text = "old content that must go";
  // Equal limits give exactly that length, although the maximum is otherwise excluded.
  random_string(text, 8, 8);
  EXPECT_EQ(text.size(), 8u);
  unsigned shortest = UINT_MAX, longest = 0;
  // Seven lengths are possible, 3 to 9. With even draws, the chance that 400 of them miss one
  // given length is negligible, so both ends can be checked exactly.
  for (int i = 0; i < 400; ++i) {
    random_string(text, 3, 10);
    shortest = std::min<unsigned>(shortest, static_cast<unsigned>(text.size()));
    longest = std::max<unsigned>(longest, static_cast<unsigned>(text.size()));
    for (char c : text) ASSERT_NE(alphabet.find(c), std::string::npos) << text;
  }
  EXPECT_EQ(shortest, 3u);
  EXPECT_EQ(longest, 9u);  // the maximum itself is never drawn
  try {
    random_string(text, 5, 4);
    ADD_FAILURE() << "no error";
  } catch (const BUG_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "random_string: maximum length 4 is below minimum length 5");
  }
}

TEST(small_utilities, size_and_seconds_texts) {
  struct size_case_t {
    d_uint64_t bytes;
    std::string expected;
  };
  // The switch to K comes between 1635 and 1636 bytes. G is still used for 10 << 40, which is 10 *
  // 1024 = 10240 of them. The ull suffix makes the shifts 64 bits wide, since 5 << 30 would
  // overflow an int.
  const size_case_t sizes[] = {
      {0, "0B"}, {1635, "1635B"}, {1636, "1K"}, {5ull << 30, "5G"}, {10ull << 40, "10240G"},
  };
  for (const size_case_t& c : sizes) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(size_text(c.bytes), c.expected);
  }
  struct seconds_case_t {
    d_uint64_t seconds;
    std::string expected;
  };
  // Zero hours are left out even after a day count, so 86400 gives "1-00:00", unlike elapsed_time,
  // which writes all fields after the days. 90061 is 86400 + 3600 + 60 + 1.
  const seconds_case_t seconds[] = {
      {0, "00:00"}, {59, "00:59"}, {3600, "01:00:00"}, {86400, "1-00:00"}, {90061, "1-01:01:01"}, {3723, "01:02:03"},
  };
  for (const seconds_case_t& c : seconds) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(seconds_text(c.seconds), c.expected);
  }
}

// Only texts of exactly 17 characters are rearranged here; the ones with 4 and 18 come back as
// they are.
TEST(small_utilities, time_stamp_texts_rearranged) {
  EXPECT_EQ(ts17_to_ymd_text("20131022153000123"), "2013/10/22 15:30:00.123");
  EXPECT_EQ(ts17_to_dmy_text("20131022153000123"), "22/10/2013 15:30:00.123");
  EXPECT_EQ(ts17_to_ymd_text("2013"), "2013");
  EXPECT_EQ(ts17_to_dmy_text("201310221530001234"), "201310221530001234");
}

TEST(small_utilities, error_texts_split_into_lines) {
  struct case_t {
    std::string input;
    std::string expected;
  };
  // A "; " is replaced by the line break, while "because of" and "and unix error is" are kept and
  // start the new line. A separator at the very end still leaves its break.
  const case_t cases[] = {
      {"cannot open \"x\" because of No such file (errno=2)", "cannot open \"x\"\r\nbecause of No such file (errno=2)"},
      {"a; b because of c and unix error is d", "a\r\nb\r\nbecause of c\r\nand unix error is d"},
      {"plain text", "plain text"},
      {"ends with; ", "ends with\r\n"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(split_error_text(c.input), c.expected);
  }
}

TEST(small_utilities, q_header_encoding) {
  // The text begins with the count of input bytes. An equals sign is doubled, the bytes 0x01 and
  // 0xFF become = with two hex digits, and the blank stays.
  EXPECT_EQ(encode_q_header("a=b\x01\xff ", 6), "6b =?ASCII?Q?a==b=01=FF ?=");
  EXPECT_EQ(encode_q_header("", 0),
            "0b =?ASCII?Q?"
            "?=");
}

}  // namespace
