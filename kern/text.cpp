/*
 * Converts between values and their text forms: percent-escaped strings, decimal and hexadecimal
 * numbers, time spans, sizes and rearranged time stamps. Escaping is driven by two tables built at
 * compile time and one shared encoding pass, which hands its pieces to a sink that appends, copies
 * or merely counts them; a single decoder accepts the output of both tables. Numbers go through
 * one digit routine that works on an unsigned magnitude and a separate sign. Most append functions
 * add to the caller's string, whereas the print functions fill a raw buffer, write no terminating
 * zero and return the length.
 */
#include "kern/text.h"

#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>
#include <locale>

#include "kern/exception.h"
#include "kern/random.h"
#include "kern/timestamp.h"

namespace {

// ---- percent-escape encoding ----

struct escape_t {
  // Number of bytes of text in use, 1 to 3. The text has no terminating zero when all three are
  // used, so it must be read by this length.
  unsigned char length;
  char text[3];
};
typedef std::array<escape_t, 256> escape_table_t;

constexpr char lower_hex[] = "0123456789abcdef";
constexpr char upper_hex[] = "0123456789ABCDEF";

constexpr escape_t literal(unsigned char byte) { return escape_t{1, {static_cast<char>(byte), 0, 0}}; }
constexpr escape_t letter(char c) { return escape_t{2, {'%', c, 0}}; }
constexpr escape_t hex_escape(unsigned char byte, const char* digits) {
  return escape_t{3, {'%', digits[byte >> 4], digits[byte & 15]}};
}

// The stored texts' encoder writes CR, LF and tab as lower-case hex escapes; the protocol's writes letters.
constexpr escape_table_t make_escape_table(bool protocol) {
  escape_table_t table{};
  for (unsigned i = 0; i < 256; ++i) {
    const unsigned char byte = static_cast<unsigned char>(i);
    // Printable bytes other than the blank stand for themselves, the rest become hex: byte 0xE9
    // gives "%e9" in stored texts and "%E9" in the protocol.
    table[i] = byte >= 0x21 && byte <= 0x7E ? literal(byte) : hex_escape(byte, protocol ? upper_hex : lower_hex);
  }
  // Has to follow the loop, which entered "%" as a literal because it lies in the printable range;
  // left so, the decoder would take it for the start of an escape.
  table['%'] = letter('P');
  table[' '] = letter('S');
  if (protocol) {
    table['\r'] = letter('R');
    table['\n'] = letter('N');
    table['\t'] = letter('T');
  }
  return table;
}

constexpr escape_table_t stored_escapes = make_escape_table(false);
constexpr escape_table_t protocol_escapes = make_escape_table(true);

const lstr_t quoted_empty(2, "%Z");

// One pass shared by both encoders and the length function, so that the three agree on the pair rules.
template <typename Sink>
void encode(const void* p, size_t n, const escape_table_t& table, Sink sink) {
  // Empty input gets a visible mark of its own, so that an encoded empty value still occupies a
  // place in the output.
  if (n == 0) {
    sink("%Z", 2);
    return;
  }
  const unsigned char* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    // Pairs are tried before single bytes, and only while a next byte exists. "a, b" becomes
    // "a%Mb", whereas "a,b" stays as it is. The extra ++i skips the second byte of the pair.
    if (i + 1 < n) {
      if (bytes[i] == '\r' && bytes[i + 1] == '\n') {
        sink("%L", 2);
        ++i;
        continue;
      }
      if (bytes[i] == ',' && bytes[i + 1] == ' ') {
        sink("%M", 2);
        ++i;
        continue;
      }
    }
    const escape_t& escape = table[bytes[i]];
    sink(escape.text, escape.length);
  }
}

// What a letter escape decodes to, or null when the byte after "%" is no escape letter.
const char* letter_decoding(char c, size_t& length) {
  length = 1;
  switch (c) {
    case 'P':
      return "%";
    case 'S':
      return " ";
    case 'L':
      length = 2;
      return "\r\n";
    case 'R':
      return "\r";
    case 'N':
      return "\n";
    case 'T':
      return "\t";
    case 'M':
      length = 2;
      return ", ";
    default:
      return nullptr;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The "%.*s" conversion takes its precision as an int, so a longer text is cut at INT_MAX instead
// of turning into a negative precision.
int print_width(const lstr_t& text) { return text.length > INT_MAX ? INT_MAX : static_cast<int>(text.length); }

// ---- decimal texts ----

d_uint64_t magnitude_of(d_int64_t value) {
  // Negating in unsigned arithmetic also works for the smallest value, whose magnitude 2^63 does
  // not fit the signed type: 0 - 2^63 wraps to 2^63.
  return value < 0 ? 0 - static_cast<d_uint64_t>(value) : static_cast<d_uint64_t>(value);
}

// Digits are built from the least significant end and copied out in one step.
size_t print_decimal(d_uint64_t magnitude, bool negative, char* buffer) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
  char digits[20];
  size_t count = 0;
  do {
    // Fills the array from its end: 305 stores '5', then '0', then '3', leaving count at 3. The
    // loop body runs once even for zero, which gives "0".
    digits[sizeof digits - ++count] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t at = 0;
  if (negative) buffer[at++] = '-';
  std::memcpy(buffer + at, digits + sizeof digits - count, count);
  return at + count;
}

void append_decimal(d_uint64_t magnitude, bool negative, std::string& out) {
  // Room for 20 digits and a sign.
  char buffer[21];
  out.append(buffer, print_decimal(magnitude, negative, buffer));
}

void append_signed(d_int64_t value, std::string& out) { append_decimal(magnitude_of(value), value < 0, out); }

// ---- hexadecimal texts ----

std::string fixed_hex(d_uint64_t value, int digits) {
  std::string text(static_cast<size_t>(digits), '0');
  // Writes the lowest four bits at the right end and moves left, so short values keep their
  // leading zeros: 0x1A with 8 digits gives "0000001A". Bits beyond the requested digits are
  // dropped.
  for (int i = digits - 1; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = upper_hex[value & 15];
  return text;
}

void append_byte_hex(unsigned char byte, std::string& out) {
  out.push_back(lower_hex[byte >> 4]);
  out.push_back(lower_hex[byte & 15]);
}

// ---- small utilities ----

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void append_two_digits(d_int64_t value, std::string& out) {
  // Expects a value that is not negative. Only the last two digits appear: 7 gives "07" and 123
  // gives "23".
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

void append_three_digits(d_int64_t value, std::string& out) {
  out.push_back(static_cast<char>('0' + value / 100 % 10));
  append_two_digits(value % 100, out);
}

}  // namespace

void quote_string(const void* p, size_t n, std::string& out) {
  KERN_CATCH_POINT();
  // The encoded form is never shorter than the input, since a pair turns into two bytes and a
  // single byte into at least one. The text is added behind what out already holds.
  out.reserve(out.size() + n);
  encode(p, n, stored_escapes, [&out](const char* text, size_t length) {
    if (length == 1)
      out.push_back(*text);
    else
      out.append(text, length);
  });
}

// The buffer must hold quoted_length(p, n) bytes, which is at most 3 * n, or 2 when n is 0. No
// bound is checked while copying.
size_t quote_to_buffer(const void* p, size_t n, char* buffer) {
  char* at = buffer;
  encode(p, n, protocol_escapes, [&at](const char* text, size_t length) {
    std::memcpy(at, text, length);
    at += length;
  });
  return static_cast<size_t>(at - buffer);
}

// Runs the same pass over the same table as quote_to_buffer(), so the result is exactly the number
// of bytes that function writes.
size_t quoted_length(const void* p, size_t n) {
  size_t total = 0;
  encode(p, n, protocol_escapes, [&total](const char*, size_t length) { total += length; });
  return total;
}

void dequote_string(lstr_t text, std::string& out) {
  KERN_CATCH_POINT();
  // The text must not lie inside out, because out is emptied and refilled while the text is still
  // being read. After an exception out holds the part decoded so far.
  out.clear();
  // "%Z" means an empty string only when it is the whole text. Anywhere else it is no known escape
  // and raises an exception.
  if (text.length == 0 || text == quoted_empty) return;
  out.reserve(text.length);
  for (size_t i = 0; i < text.length;) {
    // The plain bytes up to the next escape go in as one run: most parameters have few escapes or none.
    const char* escape = static_cast<const char*>(std::memchr(text.data + i, '%', text.length - i));
    const size_t next = escape != nullptr ? static_cast<size_t>(escape - text.data) : text.length;
    out.append(text.data + i, next - i);
    i = next;
    if (i == text.length) return;
    if (i + 1 == text.length)
      KERN_RAISE(quoted_format_exception, "single %% at end: \"%.*s\"", print_width(text), text.data);
    size_t length = 0;
    // Letters are tried before hex digits. None of the escape letters is a hex digit, so the two
    // kinds cannot be confused.
    if (const char* decoded = letter_decoding(text.data[i + 1], length)) {
      out.append(decoded, length);
      i += 2;
      continue;
    }
    // Checked only after the letter escapes, which need just one byte: "%S" at the very end is
    // valid, "%4" is not.
    if (i + 2 == text.length)
      KERN_RAISE(quoted_format_exception, "single char after %%: \"%.*s\"", print_width(text), text.data);
    const int high = hex_value(text.data[i + 1]);
    const int low = hex_value(text.data[i + 2]);
    // The position reported is the offset just past the faulty escape: in "ab%G1" the escape
    // starts at 2 and the message says 5.
    if (high < 0 || low < 0)
      KERN_RAISE(quoted_format_exception, "invalid quoted string \"%.*s\" at %lu", print_width(text), text.data,
                 static_cast<unsigned long>(i + 3));
    out.push_back(static_cast<char>(high * 16 + low));
    i += 3;
  }
}

void append_u64(d_uint64_t value, std::string& out) { append_decimal(value, false, out); }
void append_i64(d_int64_t value, std::string& out) { append_signed(value, out); }
void append_uint(d_uint32_t value, std::string& out) { append_decimal(value, false, out); }
void append_ulong(d_uint32_t value, std::string& out) { append_decimal(value, false, out); }
void append_int(d_int32_t value, std::string& out) { append_signed(value, out); }
void append_long(d_int32_t value, std::string& out) { append_signed(value, out); }
void append_ushort(d_uint16_t value, std::string& out) { append_decimal(value, false, out); }
void append_short(d_int16_t value, std::string& out) { append_signed(value, out); }
void append_uchar(d_uint8_t value, std::string& out) { append_decimal(value, false, out); }
void append_schar(d_int8_t value, std::string& out) { append_signed(value, out); }
// Gives six digits after the decimal point, so 1.5 becomes "1.500000".
void append_double(double value, std::string& out) { out += str_format("%f", value); }

size_t print_u64(d_uint64_t value, char* buffer) { return print_decimal(value, false, buffer); }
size_t print_i64(d_int64_t value, char* buffer) { return print_decimal(magnitude_of(value), value < 0, buffer); }
size_t print_uint(d_uint32_t value, char* buffer) { return print_decimal(value, false, buffer); }
size_t print_ulong(d_uint32_t value, char* buffer) { return print_decimal(value, false, buffer); }
size_t print_int(d_int32_t value, char* buffer) { return print_i64(value, buffer); }
size_t print_long(d_int32_t value, char* buffer) { return print_i64(value, buffer); }

std::string to_hex32(d_uint32_t value) { return fixed_hex(value, 8); }
std::string to_hex64(d_uint64_t value) { return fixed_hex(value, 16); }

void append_hex32(d_uint32_t value, std::string& out) {
  out += "0x";
  out += to_hex32(value);
}

std::string hex_dump(const void* p, size_t n, bool count_in_hex) {
  std::string text;
  // For the two bytes 0A FF the result is "2 0aff", or "00000002 0aff" with the count in hex. A
  // count that does not fit 32 bits takes 16 hex digits. The count uses upper-case digits, the
  // bytes lower-case ones.
  if (!count_in_hex)
    append_u64(n, text);
  else if (n <= std::numeric_limits<d_uint32_t>::max())
    text = to_hex32(static_cast<d_uint32_t>(n));
  else
    text = to_hex64(n);
  text.push_back(' ');
  text += bytes_to_hex(p, n);
  return text;
}

std::string bytes_to_hex(const void* p, size_t n) {
  std::string text;
  text.reserve(2 * n);
  const unsigned char* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) append_byte_hex(bytes[i], text);
  return text;
}

std::string elapsed_time(const timegap_t& gap) {
  std::string text;
  text.reserve(64);
  timegap_t magnitude = gap;
  if (gap.ticks < 0) {
    // A negative interval prints as its magnitude after a minus sign, not as parts with signs of their own.
    text.push_back('-');
    // The smallest value has no positive counterpart, and negating it would overflow, so the
    // largest value, one tick less, stands in for it.
    magnitude.ticks =
        gap.ticks == std::numeric_limits<d_int64_t>::min() ? std::numeric_limits<d_int64_t>::max() : -gap.ticks;
  }
  const d_int64_t days = magnitude.get(timegap_t::day, 0);
  if (days != 0) {
    append_i64(days, text);
    text.push_back('-');
  }
  const d_int64_t hours = magnitude.get(timegap_t::hour, 1);
  // Leading parts that are zero are left out, but once a larger part is printed all smaller ones
  // follow: two hours and five seconds give "02:00:05.000". Seconds and milliseconds always
  // appear, so a zero interval is "00.000".
  if (days != 0 || hours != 0) {
    append_two_digits(hours, text);
    text.push_back(':');
  }
  const d_int64_t minutes = magnitude.get(timegap_t::minute, 1);
  if (days != 0 || hours != 0 || minutes != 0) {
    append_two_digits(minutes, text);
    text.push_back(':');
  }
  append_two_digits(magnitude.get(timegap_t::second, 1), text);
  text.push_back('.');
  append_three_digits(magnitude.get(timegap_t::millisecond, 3), text);
  return text;
}

std::string elapsed_since(timestamp_t since) { return elapsed_time(timestamp_t() - since); }

void trim_string(std::string& text) {
  size_t end = text.size();
  while (end > 0 && is_white(text[end - 1])) --end;
  // The front scan stops at end, so a text of nothing but white space gives start equal to end and
  // comes out empty.
  size_t start = 0;
  while (start < end && is_white(text[start])) ++start;
  // The tail is cut first, because erasing the front would shift the positions and make end wrong.
  text.erase(end);
  text.erase(0, start);
}

bool has_outer_space(const std::string& text) {
  return !text.empty() && (is_white(text.front()) || is_white(text.back()));
}

size_t count_fields(const std::string& text, char separator) {
  if (text.empty()) return 0;
  // There is one field more than there are separators, and empty fields count: "a,,b" has 3 and
  // "," has 2. Only an empty text has none.
  size_t count = 1;
  for (char c : text)
    if (c == separator) ++count;
  return count;
}

std::string lower_copy(size_t n, const char* p) {
  std::string text(p, n);
  // Goes through unsigned char because tolower() is undefined for negative values other than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string upper_copy(size_t n, const char* p) {
  std::string text(p, n);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::wstring wide_upper(const std::wstring& text) {
  std::wstring out(text);
  // Uses the global locale in force at the time of the call. Characters are mapped one to one in
  // place, so the length never changes.
  std::use_facet<std::ctype<wchar_t>>(std::locale()).toupper(out.data(), out.data() + out.size());
  return out;
}

std::wstring wide_lower(const std::wstring& text) {
  std::wstring out(text);
  std::use_facet<std::ctype<wchar_t>>(std::locale()).tolower(out.data(), out.data() + out.size());
  return out;
}

void random_string(std::string& text, unsigned minimum, unsigned maximum) {
  KERN_CATCH_POINT();
  if (maximum < minimum)
    KERN_RAISE(BUG_exception, "random_string: maximum length %u is below minimum length %u", maximum, minimum);
  static const char alphabet[] = "qwertyuiopasdfghjklzxcvbnm1234567890QWERTYUIOPASDFGHJKLZXCVBNM";
  // Equal limits are handled apart, since the remainder would otherwise divide by zero. In the
  // other case the length runs from minimum to maximum - 1: limits 5 and 8 give 5, 6 or 7.
  const unsigned length = minimum == maximum ? minimum : minimum + sysrnd.next() % (maximum - minimum);
  text.resize(length);
  // One is subtracted so that the literal's terminating zero is never picked.
  for (char& c : text) c = alphabet[sysrnd.next() % (sizeof alphabet - 1)];
}

std::string size_text(d_uint64_t bytes) {
  static const char units[] = "BKMG";
  int shifts = 0;
  // Each step divides by 1024 and rounds down: 1635 stays "1635B", 1636 becomes "1K", and 5000000
  // passes 4882 to become "4M". Stopping after three steps keeps the index within units, so very
  // large sizes remain in G, such as "1024G" for 2^40.
  while (bytes > 1635 && shifts < 3) {
    bytes >>= 10;
    ++shifts;
  }
  std::string text;
  append_u64(bytes, text);
  text.push_back(units[shifts]);
  return text;
}

std::string seconds_text(d_uint64_t seconds) {
  std::string text;
  // Days appear only from one full day on: 90061 seconds give "1-01:01:01". Minutes and seconds
  // are always printed, so 59 gives "00:59".
  if (seconds >= 86400) {
    append_u64(seconds / 86400, text);
    text.push_back('-');
  }
  const d_uint64_t hours = seconds % 86400 / 3600;
  if (hours != 0) {
    append_two_digits(static_cast<d_int64_t>(hours), text);
    text.push_back(':');
  }
  append_two_digits(static_cast<d_int64_t>(seconds % 3600 / 60), text);
  text.push_back(':');
  append_two_digits(static_cast<d_int64_t>(seconds % 60), text);
  return text;
}

std::string since_text(d_int64_t since) {
  const d_int64_t now = static_cast<d_int64_t>(std::time(nullptr));
  // A start time in the future, for instance after the clock was set back, counts as zero; the
  // unsigned difference would otherwise wrap to a huge number.
  return seconds_text(now > since ? static_cast<d_uint64_t>(now - since) : 0);
}

std::string ts17_to_dmy_text(const std::string& ts17) {
  // Expects year, month, day, hour, minute, second and milliseconds without separators:
  // "20240309140507123" becomes "09/03/2024 14:05:07.123". Text of another length is returned
  // unchanged, and the characters are not checked to be digits.
  if (ts17.size() != 17) return ts17;
  return ts17.substr(6, 2) + "/" + ts17.substr(4, 2) + "/" + ts17.substr(0, 4) + " " + ts17.substr(8, 2) + ":" +
         ts17.substr(10, 2) + ":" + ts17.substr(12, 2) + "." + ts17.substr(14, 3);
}

std::string ts17_to_ymd_text(const std::string& ts17) {
  // Same input as ts17_to_dmy_text() with the date parts in the other order: "20240309140507123"
  // becomes "2024/03/09 14:05:07.123".
  if (ts17.size() != 17) return ts17;
  return ts17.substr(0, 4) + "/" + ts17.substr(4, 2) + "/" + ts17.substr(6, 2) + " " + ts17.substr(8, 2) + ":" +
         ts17.substr(10, 2) + ":" + ts17.substr(12, 2) + "." + ts17.substr(14, 3);
}

std::string split_error_text(const std::string& text) {
  static const char because[] = " because of";
  static const char unix_error[] = " and unix error is";
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    // compare() shortens its range at the end of the text, so a tail shorter than the phrase
    // simply fails to match. "open failed because of x; retry" is split into "open failed",
    // "because of x" and "retry".
    if (text.compare(i, sizeof because - 1, because) == 0 || text.compare(i, sizeof unix_error - 1, unix_error) == 0) {
      out += "\r\n";
      i += 1;  // the next line starts at the word after the blank
    } else if (text.compare(i, 2, "; ") == 0) {
      out += "\r\n";
      i += 2;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string encode_q_header(const void* p, size_t n) {
  // The byte count in front refers to the input, not to the encoded text: the three bytes "a", "="
  // and LF give "3b =?ASCII?Q?a===0A?=".
  std::string text = str_format("%lub ", static_cast<unsigned long>(n));
  text += "=?ASCII?Q?";
  const unsigned char* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char byte = bytes[i];
    if (byte == '=') {
      text += "==";
    } else if (byte < 0x20 || byte > 0x7E) {
      text.push_back('=');
      text.push_back(upper_hex[byte >> 4]);
      text.push_back(upper_hex[byte & 15]);
    } else {
      text.push_back(static_cast<char>(byte));
    }
  }
  text += "?=";
  return text;
}
