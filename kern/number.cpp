/*
 * Turns text slices into integers and doubles, raising number_format_exception for malformed or
 * out-of-range text. Decimal text goes through one scanner that gathers sign, whole part, fraction
 * and exponent, then through a conversion for the result type that checks the range. Other bases
 * use the C library on a NUL-terminated copy, and hex_string_to_num has its own table-driven loop.
 * Slices are bounded by their length, not by a NUL. Two helpers at the end read a processor count
 * and a byte size from the environment.
 */
#include "kern/number.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kern/exception.h"

namespace {

// A precision for "%.*s" that never turns negative (a negative one would print up to a NUL the slice lacks).
int print_width(const lstr_t& text) { return text.length > INT_MAX ? INT_MAX : static_cast<int>(text.length); }

[[noreturn]] void raise_out_of_range(const lstr_t& text) {
  KERN_RAISE(number_format_exception, "scanned number \"%.*s\" out of range", print_width(text), text.data);
}

// Exponents beyond this already give infinity or zero; saturating keeps a long exponent from wrapping.
const d_uint64_t exponent_cap = 1000000;

// Below this an accumulator takes any further digit without reaching 2^64.
const d_uint64_t safe_accumulator = std::numeric_limits<d_uint64_t>::max() / 10;

// Result conversions. Integer types check the magnitude against their range, so nothing wraps except the
// documented negation of an unsigned result.
template <typename R>
struct result_t;

template <>
struct result_t<d_uint32_t> {
  // The magnitude is checked before the sign is applied, so "-5" gives 4294967291 while
  // "-4294967296" is refused.
  static d_uint32_t from_integer(d_uint64_t magnitude, bool negative, const lstr_t& text) {
    if (magnitude > std::numeric_limits<d_uint32_t>::max()) raise_out_of_range(text);
    const d_uint32_t value = static_cast<d_uint32_t>(magnitude);
    return negative ? 0u - value : value;
  }
  static d_uint32_t from_floating(double value, const lstr_t& text) {
    const double magnitude = std::fabs(std::trunc(value));
    // Written as a negated comparison so that NaN is refused too: 400 digits followed by "e-400"
    // multiply infinity by zero. Truncating first lets 4294967295.9 pass as 4294967295.
    if (!(magnitude < 4294967296.0)) raise_out_of_range(text);
    return from_integer(static_cast<d_uint64_t>(magnitude), value < 0, text);
  }
};

template <>
struct result_t<d_uint64_t> {
  static d_uint64_t from_integer(d_uint64_t magnitude, bool negative, const lstr_t&) {
    return negative ? 0u - magnitude : magnitude;
  }
  static d_uint64_t from_floating(double value, const lstr_t& text) {
    const double magnitude = std::fabs(std::trunc(value));
    // The bound is 2^64 itself, because the largest 64-bit integer has no exact double and would
    // round up to this value anyway.
    if (!(magnitude < 18446744073709551616.0)) raise_out_of_range(text);
    return from_integer(static_cast<d_uint64_t>(magnitude), value < 0, text);
  }
};

template <>
struct result_t<d_int64_t> {
  static d_int64_t from_integer(d_uint64_t magnitude, bool negative, const lstr_t& text) {
    // The negative side reaches one further: 9223372036854775808 is allowed only with a minus
    // sign.
    const d_uint64_t limit = static_cast<d_uint64_t>(std::numeric_limits<d_int64_t>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) raise_out_of_range(text);
    if (!negative) return static_cast<d_int64_t>(magnitude);
    // The minimum is returned directly because its magnitude does not fit d_int64_t, so it could
    // not be cast first and negated afterwards.
    return magnitude == limit ? std::numeric_limits<d_int64_t>::min() : -static_cast<d_int64_t>(magnitude);
  }
  static d_int64_t from_floating(double value, const lstr_t& text) {
    const double truncated = std::trunc(value);
    // Both bounds are exact powers of two as doubles; the lower one is a valid result, the upper
    // one is already one too many.
    if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) raise_out_of_range(text);
    return static_cast<d_int64_t>(truncated);
  }
};

template <>
struct result_t<double> {
  static double from_integer(d_uint64_t magnitude, bool negative, const lstr_t&) {
    const double value = static_cast<double>(magnitude);
    return negative ? -value : value;
  }
  static double from_floating(double value, const lstr_t& text) {
    if (!std::isfinite(value)) raise_out_of_range(text);
    return value;
  }
};

// The decimal reader's state while it scans, and the scan itself.
class decimal_scan_t {
 public:
  decimal_scan_t(const lstr_t& text, bool sign_allowed, bool digits_only)
      : text_(text), sign_allowed_(sign_allowed), digits_only_(digits_only) {}

  // Good for one call per object, since the flags and the fraction are not reset. Text made only
  // of an optional sign and a short run of digits returns right after the fast loop; anything else
  // continues in scan_rest from the same index.
  template <typename R>
  R read() {
    if (text_.length == 0) KERN_RAISE(number_format_exception, "empty string");
    d_uint32_t i = take_sign();
    const int position = scan_plain_digits(i);
    if (i == text_.length) return result_t<R>::from_integer(accumulator_, negative_, text_);
    scan_rest(i, position);
    // The order of these tests matters: an exponent also sets point_, and once point_ is set, g_
    // already includes any overflowed whole part.
    if (exponent_) return result_t<R>::from_floating(exponent_value(), text_);
    if (point_) return result_t<R>::from_floating(negative_ ? -g_ : g_, text_);
    if (whole_overflowed_) return result_t<R>::from_floating(negative_ ? -big_whole_ : big_whole_, text_);
    return result_t<R>::from_integer(accumulator_, negative_, text_);
  }

 private:
  // Returns the index of the first byte after a leading sign.
  d_uint32_t take_sign() {
    // Reading the first byte relies on read() having refused empty text. A sign that is not
    // allowed stays in the text and is later reported as an illegal character.
    if (!sign_allowed_ || (text_.data[0] != '-' && text_.data[0] != '+')) return 0;
    negative_ = text_.data[0] == '-';
    return 1;
  }

  void scan_rest(d_uint32_t i, int position) {
    for (; i < text_.length; ++i, ++position) {
      // A comma counts as a decimal point, so "1,234" reads as 1.234, not as a thousand and more.
      const char c = text_.data[i];
      if (c >= '0' && c <= '9')
        take_digit(static_cast<unsigned>(c - '0'));
      else if ((c == '.' || c == ',') && !point_ && !digits_only_)
        take_point();
      else if ((c == 'e' || c == 'E') && !exponent_ && !digits_only_)
        i = take_exponent(i, position);
      else
        raise_illegal(c, position);
    }
  }

  // The common case, a run of digits far from 64 bits, in a tight loop; returns the position reached and leaves i
  // at the first byte it did not take.
  int scan_plain_digits(d_uint32_t& i) {
    const d_uint32_t start = i;
    d_uint64_t accumulator = 0;
    // The largest value passing this test is 1844674407370955160, and ten times that plus 9 still
    // fits 64 bits. Longer numbers leave the loop here and finish in take_digit, which checks
    // exactly.
    while (i < text_.length && accumulator < safe_accumulator) {
      // Unsigned subtraction wraps for bytes below '0', so the single test against 9 rejects
      // characters on both sides of the digits.
      const unsigned digit = static_cast<unsigned char>(text_.data[i]) - static_cast<unsigned>('0');
      if (digit > 9) break;
      accumulator = accumulator * 10 + digit;
      ++i;
    }
    accumulator_ = accumulator;
    return static_cast<int>(i - start);
  }

  // The flags decide where a digit goes. exponent_ must be tested first, because take_exponent
  // sets point_ as well.
  void take_digit(unsigned digit) {
    if (exponent_) {
      // The last digit is taken below 1000000, so the exponent stays at or under 9999999 and fits
      // the int cast in exponent_value().
      if (accumulator_ < exponent_cap) accumulator_ = accumulator_ * 10 + digit;
    } else if (point_) {
      // For "12.34", g_ starts at 12, then gains 3 * 0.1 and 4 * 0.01.
      g_ += digit * h_;
      h_ /= 10;
    } else if (whole_overflowed_) {
      big_whole_ = big_whole_ * 10 + digit;
    } else if (accumulator_ > (std::numeric_limits<d_uint64_t>::max() - digit) / 10) {
      // Past 64 bits only a floating value can still hold the number (or a later negative exponent shrink it).
      whole_overflowed_ = true;
      // Reached for example by 18446744073709551616: the accumulator holds 1844674407370955161 and
      // the digit 6 no longer fits, while a 5 would. The multiplication is done in double, so it
      // cannot wrap.
      big_whole_ = static_cast<double>(accumulator_) * 10 + digit;
    } else {
      accumulator_ = accumulator_ * 10 + digit;
    }
  }

  double whole_value() const { return whole_overflowed_ ? big_whole_ : static_cast<double>(accumulator_); }

  // Moves the whole part into a double, so integers beyond 2^53 can lose low digits once a point
  // appears: "9007199254740993" is exact, with ".0" added it is not.
  void take_point() {
    g_ = whole_value();
    accumulator_ = 0;
    point_ = true;
  }

  // Returns the index of the last byte taken (the letter, or the exponent's sign).
  d_uint32_t take_exponent(d_uint32_t i, int position) {
    // After a point, g_ already holds whole part and fraction and must not be overwritten.
    if (!point_) g_ = whole_value();
    accumulator_ = 0;
    // Makes a later point illegal, so "1e2.5" is refused.
    point_ = true;
    exponent_ = true;
    if (i + 1 < text_.length && (text_.data[i + 1] == '-' || text_.data[i + 1] == '+')) {
      negative_exponent_ = text_.data[i + 1] == '-';
      ++i;
      if (i + 1 == text_.length)
        KERN_RAISE(number_format_exception, "no exponent present in string \"%.*s\" after sign at position %d",
                   print_width(text_), text_.data, position);
    }
    // The caller's loop increments i next, so this must be the last byte used, not the one after
    // it.
    return i;
  }

  double exponent_value() const {
    // Zero is settled before pow(), because "0e999999" would otherwise multiply zero by infinity
    // and give NaN.
    if (g_ == 0) return negative_ ? -0.0 : 0.0;
    const int exponent = static_cast<int>(accumulator_);
    const double mantissa = negative_ ? -g_ : g_;
    return std::pow(10.0, negative_exponent_ ? -exponent : exponent) * mantissa;
  }

  [[noreturn]] void raise_illegal(char c, int position) const {
    KERN_RAISE(number_format_exception, "illegal char \\x%02x in string \"%.*s\" at position %d",
               static_cast<unsigned char>(c), print_width(text_), text_.data, position);
  }

  // Held by reference: the slice must outlive the scan.
  const lstr_t& text_;
  const bool sign_allowed_;
  const bool digits_only_;
  // The whole part at first; cleared and reused for the exponent's digits.
  d_uint64_t accumulator_ = 0;
  bool whole_overflowed_ = false;
  double big_whole_ = 0;  // the whole part once it no longer fits the accumulator
  // Unsigned value without its exponent, meaningful once point_ is set.
  double g_ = 0;
  // Weight of the next fraction digit.
  double h_ = 0.1;
  bool point_ = false;
  bool exponent_ = false;
  bool negative_exponent_ = false;
  bool negative_ = false;
};

// The radix reader: the C library's strto* with a base, which must use the whole text.
template <typename T>
T cvt(lstr_t& text, unsigned base, T (*reader)(const char*, char**, int)) {
  KERN_CATCH_POINT();
  if (text.length == 0) KERN_RAISE(number_format_exception, "scanned number empty");
  // 64 characters are enough for a 64-bit value in base 2; a sign, prefix or leading zeros count
  // towards the limit. The buffer has one more byte for the NUL.
  if (text.length > 64)
    KERN_RAISE(number_format_exception, "too long scanned number \"%.*s\"", static_cast<int>(text.length % 65536),
               text.data);
  char buffer[65];
  std::memcpy(buffer, text.data, text.length);
  buffer[text.length] = '\0';
  char* end = nullptr;
  // The strto* functions set errno on failure but do not clear it on success, so an old ERANGE
  // would look like a new one.
  errno = 0;
  const T value = reader(buffer, &end, static_cast<int>(base));
  if (errno == ERANGE) KERN_RAISE(number_format_exception, "scanned number \"%s\" out of range", buffer);
  if (errno == EINVAL) KERN_RAISE(number_format_exception, "number \"%s\" conversion error", buffer);
  // Compared with the copied length, so that a NUL inside the slice is refused rather than ending the number.
  if (end != buffer + text.length)
    KERN_RAISE(number_format_exception, "invalid symbol \\x%02X in scanned number \"%s\" at position #%lu",
               static_cast<unsigned char>(*end), buffer, static_cast<unsigned long>(end - buffer + 1));
  return value;
}

// Skips leading white space as strtoul does, so both agree on where the sign stands.
bool has_minus_sign(const lstr_t& text) {
  d_uint32_t i = 0;
  while (i < text.length && std::isspace(static_cast<unsigned char>(text.data[i]))) ++i;
  return i < text.length && text.data[i] == '-';
}

// strtoul is 64-bit on x86-64, so the 32-bit range is checked here; a negative number keeps the C library's
// negation modulo the range once its magnitude fits.
d_uint32_t narrow_to_u32(unsigned long value, const lstr_t& text) {
  const bool negative = has_minus_sign(text);
  // For "-5" strtoul returns 2^64 - 5; negating it gives back 5 for the range check, and the cast
  // below then yields 4294967291.
  const unsigned long magnitude = negative ? 0ul - value : value;
  if (magnitude > std::numeric_limits<d_uint32_t>::max()) raise_out_of_range(text);
  return static_cast<d_uint32_t>(value);
}

const unsigned char not_hex = 0xFF;

constexpr std::array<unsigned char, 256> make_hex_table() {
  std::array<unsigned char, 256> table{};
  // Every entry is marked first, since the zeros of the initializer would read as the digit 0.
  for (unsigned i = 0; i < 256; ++i) table[i] = not_hex;
  for (unsigned i = 0; i < 10; ++i) table['0' + i] = static_cast<unsigned char>(i);
  for (unsigned i = 0; i < 6; ++i) {
    table['A' + i] = static_cast<unsigned char>(10 + i);
    table['a' + i] = static_cast<unsigned char>(10 + i);
  }
  return table;
}

constexpr std::array<unsigned char, 256> hex_digits = make_hex_table();

d_uint64_t size_unit(char letter) {
  switch (letter) {
    case 'K':
    case 'k':
      return 1024;
    case 'M':
    case 'm':
      return 1048576;
    case 'G':
    case 'g':
      return 1073741824;
    default:
      // 1 doubles as "no unit letter", which env_size tests for.
      return 1;
  }
}

}  // namespace

namespace kern_n {

template <typename R>
R string_to_number(const lstr_t& text, bool sign_allowed, bool digits_only) {
  KERN_CATCH_POINT();
  return decimal_scan_t(text, sign_allowed, digits_only).read<R>();
}

// The template's body is visible only here, so other sources can link just these four types. A
// further type needs its own result_t specialization and a line here.
template d_int64_t string_to_number<d_int64_t>(const lstr_t&, bool, bool);
template d_uint32_t string_to_number<d_uint32_t>(const lstr_t&, bool, bool);
template d_uint64_t string_to_number<d_uint64_t>(const lstr_t&, bool, bool);
template double string_to_number<double>(const lstr_t&, bool, bool);

}  // namespace kern_n

d_uint32_t lstr_t::toul(unsigned base) const {
  KERN_CATCH_POINT();
  // Digits only after the sign: "12.5" is refused here, though string_to_num takes it as 12.
  if (base == 10) return kern_n::string_to_number<d_uint32_t>(*this, true, true);
  lstr_t text(*this);
  return narrow_to_u32(cvt(text, base, std::strtoul), text);
}

d_int64_t lstr_t::to64(unsigned base) const {
  KERN_CATCH_POINT();
  if (base == 10) return kern_n::string_to_number<d_int64_t>(*this, true, true);
  lstr_t text(*this);
  return cvt(text, base, std::strtoll);
}

d_uint64_t lstr_t::tou64(unsigned base) const {
  KERN_CATCH_POINT();
  // A minus sign is accepted on either path and negates modulo 2^64, so "-1" gives the largest
  // value.
  if (base == 10) return kern_n::string_to_number<d_uint64_t>(*this, true, true);
  lstr_t text(*this);
  return cvt(text, base, std::strtoull);
}

double lstr_t::tod() const {
  KERN_CATCH_POINT();
  return string_to_double(*this);
}

d_uint32_t string_to_num(const lstr_t& text) {
  KERN_CATCH_POINT();
  // Points and exponents are allowed: "1.5e3" gives 1500, and "-1" wraps to 4294967295.
  return kern_n::string_to_number<d_uint32_t>(text, true, false);
}

d_uint32_t string_to_num_strict(const lstr_t& text) {
  KERN_CATCH_POINT();
  return kern_n::string_to_number<d_uint32_t>(text, false, true);
}

d_uint64_t string_to_uint64(const lstr_t& text) {
  KERN_CATCH_POINT();
  // Refuses any sign, but accepts a fraction and drops it: "2.9" gives 2.
  return kern_n::string_to_number<d_uint64_t>(text, false, false);
}

d_int64_t string_to_int64(const lstr_t& text) {
  KERN_CATCH_POINT();
  return kern_n::string_to_number<d_int64_t>(text, true, false);
}

double string_to_double(const lstr_t& text) {
  KERN_CATCH_POINT();
  return kern_n::string_to_number<double>(text, true, false);
}

d_uint32_t hex_string_to_num(const lstr_t& text) {
  KERN_CATCH_POINT();
  if (text.length == 0) KERN_RAISE(number_format_exception, "empty string");
  d_uint32_t value = 0;
  for (d_uint32_t i = 0; i < text.length; ++i) {
    const unsigned char byte = static_cast<unsigned char>(text.data[i]);
    const unsigned char digit = hex_digits[byte];
    if (digit == not_hex)
      KERN_RAISE(number_format_exception, "illegal char 0x%02x in string \"%.*s\" at position %u", byte,
                 print_width(text), text.data, i + 1);
    // Above this value the top four bits are in use and the shift would lose them. Testing the
    // value rather than the text's length lets leading zeros through: "000000001F" is 31.
    if (value > 0x0FFFFFFFu) raise_out_of_range(text);
    value = (value << 4) | digit;
  }
  return value;
}

unsigned cpu_count() {
  // Counts configured processors, including any that are offline; the environment is consulted
  // only if the system gives no positive number.
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  if (configured > 0) return static_cast<unsigned>(configured);
  const char* text = std::getenv("RIZIR_CPUs");
  if (text == nullptr) return 1;
  try {
    const d_uint32_t count = string_to_num_strict(lstr_t(text));
    // Zero is raised to 1, so callers get at least one processor on every path.
    return count == 0 ? 1 : count;
  } catch (const number_format_exception_shell_t&) {
    return 1;
  }
}

// The fallback serves only an unset variable; malformed text raises. "64K" gives 65536.
d_uint64_t env_size(const char* name, d_uint64_t fallback) {
  KERN_CATCH_POINT();
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  const lstr_t whole(value);
  lstr_t count_text(whole);
  d_uint32_t digits = 0;
  while (digits < whole.length && std::isdigit(static_cast<unsigned char>(whole.data[digits]))) ++digits;
  d_uint64_t unit = 1;
  if (digits < whole.length) {
    unit = size_unit(whole.data[digits]);
    // The letter is cut off only as the last byte. In "64KB" it stays, and string_to_uint64
    // refuses the text at the K.
    if (unit != 1 && digits + 1 == whole.length) count_text.length = digits;
  }
  const d_uint64_t count = string_to_uint64(count_text);
  // Dividing the limit avoids the overflow that testing the product would run into; unit is at
  // least 1.
  if (count > std::numeric_limits<d_uint64_t>::max() / unit) raise_out_of_range(whole);
  return count * unit;
}
