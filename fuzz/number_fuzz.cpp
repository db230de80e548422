// The number readers of the base library: the decimal reader with every combination of its flags and result
// types, the radix reader with the base from the first byte, and the hexadecimal reader. Digit-only texts are
// checked against an exact reference: a number never wraps silently.
//
// Input: one byte that picks the radix reader's base (its value modulo 40, so unsupported bases come too), then
// the text.

#include <cstdint>
#include <limits>
#include <string>

#include "fuzz/fuzz_support.h"
#include "kern/exception.h"
#include "kern/number.h"

namespace {

void expect_documented(const number_format_exception_shell_t& error) {
  fuzz_n::expect_documented(error, {"empty string", "illegal char ", "no exponent present in string ",
                                    "scanned number ", "too long scanned number ", "number \"", "invalid symbol "});
}

// The value of a text of decimal (or hexadecimal) digits, saturated past 2^64.
unsigned __int128 exact_value(const std::string& digits, unsigned base) {
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 64;
  unsigned __int128 value = 0;
  for (const char c : digits) {
    const unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    value = value * base + digit;
    if (value > limit) value = limit + 1;
  }
  return value;
}

bool only_of(const std::string& text, const char* allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// Calls the reader; true with the value, or false after a documented error.
template <typename R, typename Read>
bool attempt(Read read, R& value) {
  try {
    value = read();
    return true;
  } catch (const number_format_exception_shell_t& e) {
    expect_documented(e);
    return false;
  }
}

template <typename R>
void decimal_reader_all_flags(const lstr_t& text) {
  for (const bool sign_allowed : {false, true}) {
    for (const bool digits_only : {false, true}) {
      R value{};
      attempt<R>([&] { return kern_n::string_to_number<R>(text, sign_allowed, digits_only); }, value);
    }
  }
}

// A digit-only text reads as its exact value, or is out of range when that does not fit the type.
template <typename R>
void check_exact(const std::string& text, unsigned __int128 exact, bool negative) {
  R value{};
  const bool read = attempt<R>(
      [&] { return kern_n::string_to_number<R>(lstr_t(text), negative, true); }, value);
  const unsigned __int128 largest = negative ? static_cast<unsigned __int128>(std::numeric_limits<R>::max()) + 1
                                             : std::numeric_limits<R>::max();
  if (exact > largest) {
    fuzz_n::check(!read, "a decimal text past the type's range was read: " + text);
    return;
  }
  fuzz_n::check(read, "a decimal text within range was refused: " + text);
  const unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(static_cast<__int128>(value))
               : static_cast<unsigned __int128>(value);
  fuzz_n::check(magnitude == exact, "a decimal text read as another value: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned base = data[0] % 40;
  const std::string text = fuzz_n::text_of(data + 1, size - 1);
  const lstr_t slice(text);

  decimal_reader_all_flags<d_int64_t>(slice);
  decimal_reader_all_flags<d_uint32_t>(slice);
  decimal_reader_all_flags<d_uint64_t>(slice);
  decimal_reader_all_flags<double>(slice);

  d_uint32_t u32 = 0;
  d_int64_t i64 = 0;
  d_uint64_t u64 = 0;
  double real = 0;
  attempt<d_uint32_t>([&] { return slice.toul(base); }, u32);
  attempt<d_int64_t>([&] { return slice.to64(base); }, i64);
  attempt<d_uint64_t>([&] { return slice.tou64(base); }, u64);
  attempt<double>([&] { return slice.tod(); }, real);
  attempt<d_uint32_t>([&] { return string_to_num(slice); }, u32);
  attempt<d_uint32_t>([&] { return string_to_num_strict(slice); }, u32);
  attempt<d_uint64_t>([&] { return string_to_uint64(slice); }, u64);
  attempt<d_int64_t>([&] { return string_to_int64(slice); }, i64);
  attempt<double>([&] { return string_to_double(slice); }, real);

  const bool hex_read = attempt<d_uint32_t>([&] { return hex_string_to_num(slice); }, u32);
  if (only_of(text, "0123456789abcdefABCDEF")) {
    const unsigned __int128 exact = exact_value(text, 16);
    fuzz_n::check(hex_read == (exact <= 0xFFFFFFFFu), "hexadecimal range wrong for " + text);
    fuzz_n::check(!hex_read || u32 == exact, "hexadecimal text read as another value: " + text);
  }

  if (only_of(text, "0123456789")) {
    const unsigned __int128 exact = exact_value(text, 10);
    check_exact<d_uint32_t>(text, exact, false);
    check_exact<d_uint64_t>(text, exact, false);
    check_exact<d_int64_t>(text, exact, false);
    check_exact<d_int64_t>("-" + text, exact, true);
  }
  return 0;
}
