/*
 * Checks the decimal, radix and hexadecimal number readers and env_size with tables of texts. A
 * row pairs a text with the reader to call and either the expected value or the exact exception
 * message. Error rows pass through check_errors to number_error, which turns a raised exception
 * into comparable text. The env_size tests hand their texts over in an environment variable that
 * the fixture clears around each test.
 */
#include "kern/number.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kern/exception.h"

namespace {

// The text of the number_format_exception that `read` raises, or a marker when it raises none.
std::string number_error(const std::function<void()>& read) {
  // Only the number format exception is caught; another type escapes and fails the test. The
  // message is copied into the returned string before the exception object goes away.
  try {
    read();
  } catch (const number_format_exception_shell_t& e) {
    return e.what();
  }
  return "<no error>";
}

// R is the reader's result type, so limits such as the largest 64-bit value are compared without
// passing through another type. The std::function lets a row hold a lambda or a plain function.
template <typename R>
struct value_case_t {
  std::string text;
  std::function<R(const lstr_t&)> read;
  R expected;
};

// The lambdas give member calls the one-argument form the tables need. Calls with and without a
// radix follow different rules: an empty text raises "empty string" from toul() but "scanned
// number empty" from toul(16).
const auto toul10 = [](const lstr_t& s) { return s.toul(); };
const auto to64_10 = [](const lstr_t& s) { return s.to64(); };
const auto tou64_10 = [](const lstr_t& s) { return s.tou64(); };
const auto toul16 = [](const lstr_t& s) { return s.toul(16); };
const auto toul0 = [](const lstr_t& s) { return s.toul(0); };
const auto to64_16 = [](const lstr_t& s) { return s.to64(16); };
const auto tou64_16 = [](const lstr_t& s) { return s.tou64(16); };

TEST(decimal_reader, reads_values_with_the_sign_rules) {
  // A minus sign negates modulo 2^32, so "-5" gives 4294967296 - 5 = 4294967291. Fractions are cut
  // before negating: "-2.5" becomes 2, then 4294967294. The exponent applies before the cut, so
  // "1.5e2" is 150 and not 100. A sign alone reads as 0.
  const value_case_t<d_uint32_t> u32_cases[] = {
      {"0042", toul10, 42},
      {"+7", toul10, 7},
      {"-", toul10, 0},
      {"+", toul10, 0},
      {"4294967295", toul10, 4294967295u},
      {"-5", toul10, 4294967291u},
      {"-4294967295", toul10, 1},
      {"12.7", string_to_num, 12},
      {"-2.5", string_to_num, 4294967294u},
      {"-0.5", string_to_num, 0},
      {"1.5e2", string_to_num, 150},
      {"123", string_to_num_strict, 123},
  };
  for (const auto& c : u32_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(lstr_t(c.text)), c.expected);
  }

  // The minimum has a magnitude one above the maximum, so that magnitude is accepted only with a
  // minus sign. Fractions are cut towards zero, and a comma serves as decimal point: "2,5e1" is
  // 2.5 times 10.
  const value_case_t<d_int64_t> i64_cases[] = {
      {"-7", to64_10, -7},
      {"9223372036854775807", to64_10, std::numeric_limits<d_int64_t>::max()},
      {"-9223372036854775808", to64_10, std::numeric_limits<d_int64_t>::min()},
      {"12.9", string_to_int64, 12},
      {"-12.9", string_to_int64, -12},
      {"2,5e1", string_to_int64, 25},
      {"-1E3", string_to_int64, -1000},
  };
  for (const auto& c : i64_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(lstr_t(c.text)), c.expected);
  }

  // tou64 accepts a minus sign and wraps to 2^64 - 1, whereas string_to_uint64 rejects signs.
  const value_case_t<d_uint64_t> u64_cases[] = {
      {"18446744073709551615", tou64_10, std::numeric_limits<d_uint64_t>::max()},
      {"-1", tou64_10, std::numeric_limits<d_uint64_t>::max()},
      {"1e3", string_to_uint64, 1000},
      {"007.9", string_to_uint64, 7},
  };
  for (const auto& c : u64_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(lstr_t(c.text)), c.expected);
  }

  // An exponent letter with nothing after it is ignored, but "12e+" is an error. A zero mantissa
  // stays 0 whatever the exponent, and a value too small for a double becomes 0, while one too
  // large raises.
  const value_case_t<double> double_cases[] = {
      {"1,5", string_to_double, 1.5},
      {"1.25e2", string_to_double, 125},
      {"2E-1", string_to_double, 0.2},
      {"12e", string_to_double, 12},
      {"-0.5", string_to_double, -0.5},
      {"+3.", string_to_double, 3},
      {"0e999999999999", string_to_double, 0},
      {"1e-999999999999", string_to_double, 0},
      // Beyond 64 bits a floating result keeps the value instead of a wrapped one.
      {"18446744073709551615", string_to_double, 18446744073709551615.0},
      {"100000000000000000000", string_to_double, 1e20},
      {"-0.25", [](const lstr_t& s) { return s.tod(); }, -0.25},
  };
  for (const auto& c : double_cases) {
    SCOPED_TRACE(c.text);
    // Scaling by a power of ten may round, so the comparison allows a few units in the last place.
    EXPECT_DOUBLE_EQ(c.read(lstr_t(c.text)), c.expected);
  }
}

// The reader is stored as returning void because its value is of no interest here; functions that
// return a number still fit.
struct error_case_t {
  std::string text;
  std::function<void(const lstr_t&)> read;
  std::string expected;
};

void check_errors(const std::vector<error_case_t>& cases) {
  for (const error_case_t& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(number_error([&] { c.read(lstr_t(c.text)); }), c.expected);
  }
}

TEST(decimal_reader, raises_the_exact_error_texts) {
  // Positions count from 0 and leave out accepted signs. In "-1-" the second minus has index 2 but
  // is reported at 1, and in "1e+5x" the x has index 4 but is reported at 3. For a missing
  // exponent the position is that of the letter: 2 in "12e+".
  check_errors({
      {"", toul10, "empty string"},
      {"", string_to_double, "empty string"},
      {" 5", toul10, "illegal char \\x20 in string \" 5\" at position 0"},
      {"1.5", toul10, "illegal char \\x2e in string \"1.5\" at position 1"},
      {"1e3", to64_10, "illegal char \\x65 in string \"1e3\" at position 1"},
      {"-1", string_to_num_strict, "illegal char \\x2d in string \"-1\" at position 0"},
      {"+1", string_to_uint64, "illegal char \\x2b in string \"+1\" at position 0"},
      {"-1-", to64_10, "illegal char \\x2d in string \"-1-\" at position 1"},
      {"1.2.3", string_to_double, "illegal char \\x2e in string \"1.2.3\" at position 3"},
      {"1e2e3", string_to_double, "illegal char \\x65 in string \"1e2e3\" at position 3"},
      {"1e2.5", string_to_double, "illegal char \\x2e in string \"1e2.5\" at position 3"},
      {"1e+5x", string_to_double, "illegal char \\x78 in string \"1e+5x\" at position 3"},
      {"1\xe9", string_to_double, "illegal char \\xe9 in string \"1\xe9\" at position 1"},
      {"12e+", string_to_double, "no exponent present in string \"12e+\" after sign at position 2"},
      {"-1.5E-", string_to_double, "no exponent present in string \"-1.5E-\" after sign at position 3"},
  });
}

TEST(decimal_reader, out_of_range_values_raise_instead_of_wrapping) {
  // The range check looks at the magnitude before the sign is applied. "-4294967296" therefore
  // raises, although it would wrap to 0 in 32 bits. "4294967296.5" is still one too large after
  // its fraction is cut.
  check_errors({
      {"4294967296", toul10, "scanned number \"4294967296\" out of range"},
      {"-4294967296", toul10, "scanned number \"-4294967296\" out of range"},
      {"99999999999999999999", tou64_10, "scanned number \"99999999999999999999\" out of range"},
      {"18446744073709551616", tou64_10, "scanned number \"18446744073709551616\" out of range"},
      {"-18446744073709551616", tou64_10, "scanned number \"-18446744073709551616\" out of range"},
      {"9223372036854775808", to64_10, "scanned number \"9223372036854775808\" out of range"},
      {"-9223372036854775809", to64_10, "scanned number \"-9223372036854775809\" out of range"},
      {"4294967296.5", string_to_num, "scanned number \"4294967296.5\" out of range"},
      {"1e30", string_to_int64, "scanned number \"1e30\" out of range"},
      {"1e20", string_to_uint64, "scanned number \"1e20\" out of range"},
      {"1e400", string_to_double, "scanned number \"1e400\" out of range"},
      {"1e99999999999999999999999", string_to_double, "scanned number \"1e99999999999999999999999\" out of range"},
  });
}

TEST(radix_reader, reads_radix_and_hexadecimal_forms) {
  // Radix 0 takes the base from the prefix: "010" is octal 8, "0x10" is 16 and "10" is ten. A
  // leading space is skipped here, unlike in the decimal reader. The last row has 64 characters, a
  // length that is still accepted.
  const value_case_t<d_uint32_t> u32_cases[] = {
      {"ff", toul16, 255},
      {"0xFF", toul16, 255},
      {" ff", toul16, 255},
      {"ffffffff", toul16, 4294967295u},
      {"-1", toul16, 4294967295u},
      {"010", toul0, 8},
      {"0x10", toul0, 16},
      {"10", toul0, 10},
      {"17", [](const lstr_t& s) { return s.toul(8); }, 15},
      {"101", [](const lstr_t& s) { return s.toul(2); }, 5},
      {std::string(63, '0') + "1", toul16, 1},
  };
  for (const auto& c : u32_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(lstr_t(c.text)), c.expected);
  }

  const value_case_t<d_int64_t> i64_cases[] = {
      {"-ff", to64_16, -255},
      {"7fffffffffffffff", to64_16, std::numeric_limits<d_int64_t>::max()},
      {"z", [](const lstr_t& s) { return s.to64(36); }, 35},
  };
  for (const auto& c : i64_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(lstr_t(c.text)), c.expected);
  }

  const value_case_t<d_uint64_t> u64_cases[] = {
      {"ffffffffffffffff", tou64_16, std::numeric_limits<d_uint64_t>::max()},
      {"-1", tou64_16, std::numeric_limits<d_uint64_t>::max()},
      {"100000000", tou64_16, 4294967296u},
  };
  for (const auto& c : u64_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(lstr_t(c.text)), c.expected);
  }
}

TEST(radix_reader, raises_the_exact_error_texts) {
  // One character more than the longest text read above, so the length is refused before the value
  // matters.
  const std::string too_long(65, '1');
  // Positions count from 1 here: the g of "fg" is #2. A "0x" without digits reads as 0 and stops
  // at the x. The row with a zero byte needs the explicit length to keep it, and the message shows
  // only the text before it. Radix 1 and 37 lie just outside the range 2 to 36.
  check_errors({
      {"", toul16, "scanned number empty"},
      {"", to64_16, "scanned number empty"},
      {too_long, tou64_16, "too long scanned number \"" + too_long + "\""},
      {"fg", toul16, "invalid symbol \\x67 in scanned number \"fg\" at position #2"},
      {"0x", toul16, "invalid symbol \\x78 in scanned number \"0x\" at position #2"},
      {"12 ", to64_16, "invalid symbol \\x20 in scanned number \"12 \" at position #3"},
      {std::string("1\0", 2), toul16, "invalid symbol \\x00 in scanned number \"1\" at position #2"},
      {"5", [](const lstr_t& s) { s.toul(1); }, "number \"5\" conversion error"},
      {"5", [](const lstr_t& s) { s.to64(37); }, "number \"5\" conversion error"},
      {"10000000000000000", tou64_16, "scanned number \"10000000000000000\" out of range"},
      {"8000000000000000", to64_16, "scanned number \"8000000000000000\" out of range"},
  });
}

TEST(radix_reader, toul_checks_the_32_bit_range_itself) {
  // All four texts have the magnitude 2^32; the octal one is 4 times 8^10. Where unsigned long has
  // 64 bits, strtoul would accept them, and narrowing the result would silently give 0.
  check_errors({
      {"100000000", toul16, "scanned number \"100000000\" out of range"},
      {"-100000000", toul16, "scanned number \"-100000000\" out of range"},
      {"0x100000000", toul0, "scanned number \"0x100000000\" out of range"},
      {"40000000000", [](const lstr_t& s) { s.toul(8); }, "scanned number \"40000000000\" out of range"},
  });
}

TEST(hex_reader, reads_hex_digits_of_either_case) {
  struct case_t {
    std::string text;
    d_uint32_t expected;
  };
  // Leading zeros do not count towards the range: "000000001" has nine digits and reads as 1,
  // whereas "123456789" needs more than 32 bits.
  const case_t cases[] = {
      {"ff", 255}, {"FF", 255}, {"DeadBeef", 0xDEADBEEF}, {"0", 0}, {"000000001", 1}, {"ffffffff", 0xFFFFFFFF},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hex_string_to_num(lstr_t(c.text)), c.expected);
  }
}

TEST(hex_reader, raises_the_exact_error_texts) {
  // This reader knows no prefix, so the x of "0x1" is an illegal character. Positions count from
  // 1, and the byte 0x80 must be printed without sign extension.
  check_errors({
      {"", hex_string_to_num, "empty string"},
      {"12g4", hex_string_to_num, "illegal char 0x67 in string \"12g4\" at position 3"},
      {"0x1", hex_string_to_num, "illegal char 0x78 in string \"0x1\" at position 2"},
      {"a\x80", hex_string_to_num, "illegal char 0x80 in string \"a\x80\" at position 2"},
      {"123456789", hex_string_to_num, "scanned number \"123456789\" out of range"},
  });
}

class env_size_test : public ::testing::Test {
 protected:
  static constexpr const char* name = "QUELT_TEST_ENV_SIZE";
  // A value inherited from the calling environment would defeat the test of the default. TearDown
  // also runs after a failed assertion, so no value leaks into the next test.
  void SetUp() override { unsetenv(name); }
  void TearDown() override { unsetenv(name); }
};

TEST_F(env_size_test, reads_counts_with_units) {
  // With the variable unset the default comes back. 77 is not an expected value in the table
  // below, so a row that fell back to it would fail.
  EXPECT_EQ(env_size(name, 77), 77u);
  struct case_t {
    const char* text;
    d_uint64_t expected;
  };
  // Units are powers of 1024: "3m" is 3 times 1048576. The last row is the largest count of G that
  // fits: (2^34 - 1) times 2^30 is 2^64 - 2^30.
  const case_t cases[] = {
      {"512", 512},        {"4K", 4096}, {"4k", 4096}, {"3m", 3145728},
      {"2G", 2147483648u}, {"0g", 0},    {"1.5", 1},   {"17179869183G", 18446744072635809792u},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    setenv(name, c.text, 1);
    EXPECT_EQ(env_size(name, 77), c.expected);
  }
}

TEST_F(env_size_test, bad_text_and_overflow_raise) {
  struct case_t {
    const char* text;
    std::string expected;
  };
  // A unit counts only as the last character, so the K in "12Kx" is illegal. A lone "K" leaves no
  // digits, and a variable set to nothing raises instead of giving the default. 17179869184G is
  // exactly 2^64, one past the range.
  const case_t cases[] = {
      {"12Kx", "illegal char \\x4b in string \"12Kx\" at position 2"},
      {"K", "empty string"},
      {"", "empty string"},
      {"-5", "illegal char \\x2d in string \"-5\" at position 0"},
      {"17179869184G", "scanned number \"17179869184G\" out of range"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    setenv(name, c.text, 1);
    EXPECT_EQ(number_error([] { env_size(name, 0); }), c.expected);
  }
}

}  // namespace
