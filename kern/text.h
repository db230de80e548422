#pragma once

// The base library's text toolbox; free functions without state between calls, all reentrant.
//
// Percent-escape encoding: turns any byte string into one blank-free token of printable ASCII, for the parameters
// of the server text protocol and for stored texts. Escapes: "%P" percent, "%S" blank, "%L" CR LF, "%R" CR,
// "%N" LF, "%T" tab, "%M" comma and blank, "%" and two hex digits for any other byte outside 0x21..0x7E, and "%Z"
// for the empty text (only as the whole text). The two encoders differ: quote_string writes CR, LF and tab as hex
// escapes and hex digits in lower case (the stored texts); quote_to_buffer writes "%R", "%N", "%T" and upper-case
// hex digits (the protocol's command header). dequote_string reads both.

#include <cstddef>
#include <string>

#include "kern/amtypes.h"
#include "kern/lstr.h"

class timegap_t;
class timestamp_t;

// Appends the encoding of n bytes at p to out (not emptied first).
void quote_string(const void* p, size_t n, std::string& out);
// Writes the encoding into buffer, which must hold quoted_length(p, n) characters; no terminating zero. Returns the
// count written.
size_t quote_to_buffer(const void* p, size_t n, char* buffer);
// Exactly the count quote_to_buffer writes for the same bytes.
size_t quoted_length(const void* p, size_t n);
// Replaces out with the decoded bytes. Raises quoted_format_exception on a malformed escape, out then holding the
// bytes decoded before it: "single %% at end: \"%.*s\"", "single char after %%: \"%.*s\"",
// "invalid quoted string \"%.*s\" at %lu" (the whole encoded text; the count consumed including the bad escape).
void dequote_string(lstr_t text, std::string& out);

// Decimal texts of every value, the most negative included. append_* add to the string; print_* write into a
// buffer (20 characters suffice for any of them) without a terminating zero and return the count written.
void append_u64(d_uint64_t value, std::string& out);
void append_i64(d_int64_t value, std::string& out);
void append_uint(d_uint32_t value, std::string& out);
void append_ulong(d_uint32_t value, std::string& out);
void append_int(d_int32_t value, std::string& out);
void append_long(d_int32_t value, std::string& out);
void append_ushort(d_uint16_t value, std::string& out);
void append_short(d_int16_t value, std::string& out);
void append_uchar(d_uint8_t value, std::string& out);
void append_schar(d_int8_t value, std::string& out);
// printf "%f".
void append_double(double value, std::string& out);
size_t print_u64(d_uint64_t value, char* buffer);
size_t print_i64(d_int64_t value, char* buffer);
size_t print_uint(d_uint32_t value, char* buffer);
size_t print_ulong(d_uint32_t value, char* buffer);
size_t print_int(d_int32_t value, char* buffer);
size_t print_long(d_int32_t value, char* buffer);

// Hexadecimal texts, upper-case digits, always the full width.
std::string to_hex32(d_uint32_t value);
std::string to_hex64(d_uint64_t value);
// Appends "0x" and 8 digits (how pointers are printed in error texts).
void append_hex32(d_uint32_t value, std::string& out);
// The count (decimal, or as to_hex32 when count_in_hex), a blank, then every byte as two lower-case digits.
std::string hex_dump(const void* p, size_t n, bool count_in_hex);
// Every byte as two lower-case digits, nothing between them.
std::string bytes_to_hex(const void* p, size_t n);

// Interval texts: [D-][hh:][mm:]ss.mmm, days and leading hours and minutes only when not zero; 1.5 s gives
// "01.500", one day, one hour, one minute and 7 ms give "1-01:01:00.007".
std::string elapsed_time(const timegap_t& gap);
// elapsed_time of the current time minus since.
std::string elapsed_since(timestamp_t since);

// Removes leading and trailing tab, LF, VT, FF, CR and blank in place.
void trim_string(std::string& text);
// The first or last byte is one of trim_string's white-space bytes; false for the empty text.
bool has_outer_space(const std::string& text);
// 0 for the empty text, else 1 plus the occurrences of separator.
size_t count_fields(const std::string& text, char separator);
std::string lower_copy(size_t n, const char* p);
std::string upper_copy(size_t n, const char* p);
// Character by character through the wide ctype facet of a default std::locale.
std::wstring wide_upper(const std::wstring& text);
std::wstring wide_lower(const std::wstring& text);
// Replaces text with random letters and digits from the shared generator; the length is minimum when both bounds
// are equal, else from minimum up to maximum - 1. Raises BUG_exception when maximum is below minimum.
void random_string(std::string& text, unsigned minimum, unsigned maximum);
// "1635B", "1K", "5G": shifted right by 10 bits while above 1635, at most three times.
std::string size_text(d_uint64_t bytes);
// [D-][hh:]mm:ss, days when at least one, hours when not zero.
std::string seconds_text(d_uint64_t seconds);
// seconds_text of the Unix time now minus since; a time in the future counts as 0.
std::string since_text(d_int64_t since);
// A 17-digit time text YYYYMMDDhhmmssmmm as "DD/MM/YYYY hh:mm:ss.mmm" or "YYYY/MM/DD hh:mm:ss.mmm"; a text of
// any other length is returned unchanged.
std::string ts17_to_dmy_text(const std::string& ts17);
std::string ts17_to_ymd_text(const std::string& ts17);
// One line per clause, joined by CR LF: " because of" and " and unix error is" start a new line at their first
// word; "; " ends a line and is dropped.
std::string split_error_text(const std::string& text);
// "<n>b =?ASCII?Q?...?=": "=" doubled, bytes outside 0x20..0x7E as "=" and two upper-case hex digits.
std::string encode_q_header(const void* p, size_t n);
