#pragma once

// Every number the base library reads from text goes through here. All failures raise number_format_exception
// (kern/exception.h) with one of these texts; the text argument is never changed:
//   "empty string"
//   "illegal char \x%02x in string \"%.*s\" at position %d"              (decimal reader: byte, text, 0-based)
//   "no exponent present in string \"%.*s\" after sign at position %d"   (decimal reader: text, the 'e')
//   "scanned number empty"                                               (radix reader)
//   "too long scanned number \"%.*s\""                                   (radix reader: more than 64 bytes)
//   "scanned number \"%s\" out of range"                                 (any reader: the value does not fit)
//   "number \"%s\" conversion error"                                     (radix reader: unsupported base)
//   "invalid symbol \x%02X in scanned number \"%s\" at position #%lu"    (radix reader: byte, text, 1-based)
//   "illegal char 0x%02x in string \"%.*s\" at position %u"              (hex_string_to_num: byte, text, 1-based)
// A number never wraps silently: a value outside its result type is out of range. The one wrap kept on purpose is
// that of a negative integer read into an unsigned type, which gives the value modulo the type's range ("-5" read
// as d_uint32_t is 4294967291), provided its magnitude fits the type.

#include "kern/amtypes.h"
#include "kern/lstr.h"

namespace kern_n {

// The decimal reader: an optional sign (when sign_allowed), digits, and unless digits_only an optional fraction
// after '.' or ',' and an exponent after 'e' or 'E'. A lone sign reads as 0; an 'e' at the end means exponent 0.
// Integer results take the value truncated toward zero ("-2.5" gives -2, "1.5e2" gives 150). Defined for
// d_int64_t, d_uint32_t, d_uint64_t and double.
template <typename R>
R string_to_number(const lstr_t& text, bool sign_allowed, bool digits_only);

extern template d_int64_t string_to_number<d_int64_t>(const lstr_t&, bool, bool);
extern template d_uint32_t string_to_number<d_uint32_t>(const lstr_t&, bool, bool);
extern template d_uint64_t string_to_number<d_uint64_t>(const lstr_t&, bool, bool);
extern template double string_to_number<double>(const lstr_t&, bool, bool);

}  // namespace kern_n

// Wrappers of the decimal reader with fixed flags: (sign allowed, digits only).
d_uint32_t string_to_num(const lstr_t& text);         // (yes, no)
d_uint32_t string_to_num_strict(const lstr_t& text);  // (no, yes)
d_uint64_t string_to_uint64(const lstr_t& text);      // (no, no)
d_int64_t string_to_int64(const lstr_t& text);        // (yes, no)
double string_to_double(const lstr_t& text);          // (yes, no)

// Hexadecimal digits only, either case, no prefix; leading zeros are allowed beyond eight digits.
d_uint32_t hex_string_to_num(const lstr_t& text);

// Configured processors from sysconf; when the system reports none, RIZIR_CPUs read with string_to_num_strict;
// 1 when that is unset, not a number or 0.
unsigned cpu_count();

// The environment variable `name` as a byte count: leading decimal text with an optional last letter K, M or G
// (either case) for 1024, 1048576 or 1073741824. `fallback` when unset. Raises number_format_exception on bad
// text and when the product does not fit 64 bits.
d_uint64_t env_size(const char* name, d_uint64_t fallback);
