/*
 * Compares, searches, trims and cuts a view of bytes by moving its pointer and length, so the
 * pieces cut off point into the same text as the slice. A cutting method looks for its separator,
 * falls back to take_all_forward or take_all_backward when there is none, and otherwise returns
 * one piece and shrinks the slice to the other. Exact and case-blind searches share the same
 * templates and differ in the byte comparison passed in.
 */
#include "kern/lstr.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace {

const char blank_bytes[] = " \r\n\t\f";

// toupper is defined for unsigned char values and EOF only; a plain char of 0x80 or more can be
// negative.
int upper(char c) { return std::toupper(static_cast<unsigned char>(c)); }

bool same_byte(char a, char b) { return a == b; }
bool same_upper(char a, char b) { return upper(a) == upper(b); }

// An empty slice may have a null pointer, which memcmp must not be given even for zero bytes.
bool bytes_equal(const char* a, const char* b, d_uint32_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

bool bytes_iequal(const char* a, const char* b, d_uint32_t n) {
  for (d_uint32_t i = 0; i < n; ++i)
    if (!same_upper(a[i], b[i])) return false;
  return true;
}

template <typename Less>
bool lexicographic_less(const lstr_t& a, const lstr_t& b, Less less) {
  const d_uint32_t common = a.length < b.length ? a.length : b.length;
  for (d_uint32_t i = 0; i < common; ++i) {
    // Both directions are asked because one alone cannot tell equal from greater: for "abd"
    // against "abc" the first test fails at the third byte and the second ends the comparison with
    // false.
    if (less(a.data[i], b.data[i])) return true;
    if (less(b.data[i], a.data[i])) return false;
  }
  return a.length < b.length;
}

}  // namespace

// The 1 taken off is the terminating NUL, which would otherwise count as a blank.
const lstr_t lstr_t::blanks(sizeof blank_bytes - 1, blank_bytes);

void lstr_t::raise_too_long(size_t n) {
  throw std::length_error("text of " + std::to_string(n) + " bytes is too long for a string slice");
}

bool lstr_t::has_char(char c) const { return length != 0 && std::memchr(data, c, length) != nullptr; }

bool lstr_t::has_any_of(d_uint32_t n, const char* p) const {
  for (d_uint32_t i = 0; i < n; ++i)
    if (has_char(p[i])) return true;
  return false;
}

bool lstr_t::operator==(const lstr_t& other) const {
  if (this == &other) return true;
  if (length != other.length) return false;
  return data == other.data || bytes_equal(data, other.data, length);
}

bool lstr_t::iequals(const lstr_t& other) const {
  if (length != other.length) return false;
  return data == other.data || bytes_iequal(data, other.data, length);
}

// Bytes from 0x80 up are negative here and sort before ASCII, while iless compares the unsigned
// values toupper returns. The two orders are not interchangeable, even for text without letters.
bool lstr_t::operator<(const lstr_t& other) const {
  return lexicographic_less(*this, other,
                            [](char a, char b) { return static_cast<signed char>(a) < static_cast<signed char>(b); });
}

bool lstr_t::iless(const lstr_t& other) const {
  return lexicographic_less(*this, other, [](char a, char b) { return upper(a) < upper(b); });
}

bool lstr_t::starts_with(d_uint32_t n, const char* p) const {
  if (length < n) return false;
  return p == data || bytes_equal(data, p, n);
}

bool lstr_t::istarts_with(d_uint32_t n, const char* p) const {
  if (length < n) return false;
  return p == data || bytes_iequal(data, p, n);
}

bool lstr_t::ends_with(d_uint32_t n, const char* p) const {
  if (length < n) return false;
  return bytes_equal(data + (length - n), p, n);
}

bool lstr_t::iends_with(d_uint32_t n, const char* p) const {
  if (length < n) return false;
  return bytes_iequal(data + (length - n), p, n);
}

// An empty needle is found in every slice, since find_first matches it at 0.
bool lstr_t::contains(d_uint32_t n, const char* p) const {
  if (length < n) return false;
  return p == data || find_first(lstr_t(n, p), same_byte) >= 0;
}

bool lstr_t::icontains(d_uint32_t n, const char* p) const {
  if (length < n) return false;
  return p == data || find_first(lstr_t(n, p), same_upper) >= 0;
}

d_int32_t lstr_t::find(char c) const {
  for (d_uint32_t i = 0; i < length; ++i)
    if (data[i] == c) return static_cast<d_int32_t>(i);
  return -1;
}

d_int32_t lstr_t::rfind(char c) const {
  // i stays one above the index, so the unsigned counter can stop at 0 without wrapping.
  for (d_uint32_t i = length; i > 0; --i)
    if (data[i - 1] == c) return static_cast<d_int32_t>(i - 1);
  return -1;
}

// For "ab" this gives 97 * 31 + 98 = 3105. The cast keeps the result the same whether plain char
// is signed or not.
d_uint64_t lstr_t::hash() const {
  d_uint64_t h = 0;
  for (d_uint32_t i = 0; i < length; ++i) h = h * 31 + static_cast<unsigned char>(data[i]);
  return h;
}

std::string lstr_t::str() const { return length == 0 ? std::string() : std::string(data, length); }

lstr_t& lstr_t::ltrim(char c) {
  while (length != 0 && *data == c) {
    ++data;
    --length;
  }
  return *this;
}

lstr_t& lstr_t::ltrim(const lstr_t& set) {
  while (length != 0 && set.has_char(*data)) {
    ++data;
    --length;
  }
  return *this;
}

lstr_t& lstr_t::rtrim(char c) {
  while (length != 0 && data[length - 1] == c) --length;
  return *this;
}

lstr_t& lstr_t::rtrim(const lstr_t& set) {
  while (length != 0 && set.has_char(data[length - 1])) --length;
  return *this;
}

lstr_t lstr_t::trim() const {
  lstr_t copy(*this);
  copy.ltrim(blanks).rtrim(blanks);
  return copy;
}

lstr_t lstr_t::cut_head(d_uint32_t n) {
  if (n > length) n = length;
  lstr_t head(n, data);
  data += n;
  length -= n;
  return head;
}

lstr_t lstr_t::take_all_forward(bool strict) {
  // The null pointer tells a missing separator from an empty field: splitting ",b" at the comma
  // returns length 0 with data set.
  if (strict) return lstr_t();
  lstr_t all(*this);
  data += length;
  length = 0;
  return all;
}

lstr_t lstr_t::take_all_backward(bool strict) {
  if (strict) return lstr_t();
  lstr_t all(*this);
  length = 0;
  return all;
}

// "a,b," gives "a", then "b", and leaves an empty slice; the next call returns {0, null}, so the
// empty field after the last separator is not told apart from the end.
lstr_t lstr_t::split(char sep, bool strict) {
  if (length == 0) return lstr_t();
  const d_int32_t at = find(sep);
  if (at < 0) return take_all_forward(strict);
  const d_uint32_t i = static_cast<d_uint32_t>(at);
  lstr_t head(i, data);
  data += i + 1;
  length -= i + 1;
  return head;
}

// Only length shrinks, as the front stays in place: "a/b/c" cut at the slash returns "c" and
// leaves "a/b".
lstr_t lstr_t::rsplit(char sep, bool strict) {
  if (length == 0) return lstr_t();
  const d_int32_t at = rfind(sep);
  if (at < 0) return take_all_backward(strict);
  const d_uint32_t i = static_cast<d_uint32_t>(at);
  lstr_t tail(length - i - 1, data + i + 1);
  length = i;
  return tail;
}

template <typename Equal>
d_int64_t lstr_t::find_first(const lstr_t& needle, Equal equal) const {
  // Must come before the loop, whose bound is an unsigned difference and would wrap for a needle
  // longer than the text.
  if (needle.length > length) return -1;
  for (d_uint32_t i = 0; i <= length - needle.length; ++i) {
    d_uint32_t k = 0;
    while (k < needle.length && equal(data[i + k], needle.data[k])) ++k;
    if (k == needle.length) return i;
  }
  return -1;
}

template <typename Equal>
d_int64_t lstr_t::find_last(const lstr_t& needle, Equal equal) const {
  if (needle.length > length) return -1;
  // Starts one above the last possible position and counts down: for "ab" in "abcab" i starts at 4
  // and the match is at 3.
  for (d_uint32_t i = length - needle.length + 1; i > 0; --i) {
    d_uint32_t k = 0;
    while (k < needle.length && equal(data[i - 1 + k], needle.data[k])) ++k;
    if (k == needle.length) return i - 1;
  }
  return -1;
}

template <typename Equal>
lstr_t lstr_t::split_at_first(const lstr_t& sep, bool strict, Equal equal) {
  // An empty separator would match at 0 and cut nothing, so a caller looping until the slice is
  // empty would never finish.
  const d_int64_t at = length == 0 ? -1 : find_first(sep, equal);
  if (at < 0) return take_all_forward(strict);
  const d_uint32_t i = static_cast<d_uint32_t>(at);
  lstr_t head(i, data);
  data += i + sep.length;
  length -= i + sep.length;
  return head;
}

template <typename Equal>
lstr_t lstr_t::split_at_last(const lstr_t& sep, bool strict, Equal equal) {
  const d_int64_t at = length == 0 ? -1 : find_last(sep, equal);
  if (at < 0) return take_all_backward(strict);
  const d_uint32_t i = static_cast<d_uint32_t>(at);
  // "k::v::w" cut at "::" has its last match at 4, so the tail is 7 - 4 - 2 = 1 byte from offset
  // 6, and "k::v" is left.
  lstr_t tail(length - i - sep.length, data + i + sep.length);
  length = i;
  return tail;
}

lstr_t lstr_t::split_by(const lstr_t& sep, bool strict) { return split_at_first(sep, strict, same_byte); }

lstr_t lstr_t::isplit_by(const lstr_t& sep, bool strict) { return split_at_first(sep, strict, same_upper); }

lstr_t lstr_t::rsplit_by(const lstr_t& sep, bool strict) { return split_at_last(sep, strict, same_byte); }

lstr_t lstr_t::irsplit_by(const lstr_t& sep, bool strict) { return split_at_last(sep, strict, same_upper); }

lstr_t lstr_t::split_any(const lstr_t& set, bool strict) {
  if (length == 0) return lstr_t();
  d_uint32_t start = 0;
  while (start < length && !set.has_char(data[start])) ++start;
  if (start == length) return take_all_forward(strict);
  d_uint32_t end = start;
  while (end < length && set.has_char(data[end])) ++end;
  if (end == length) {
    // The run is dropped before strict is looked at, so "ab" followed by blanks shrinks to "ab"
    // even when strict returns {0, null}.
    length = start;
    return take_all_forward(strict);
  }
  // A run at the very front gives an empty head with data set, and the slice moves past the run.
  lstr_t head(start, data);
  data += end;
  length -= end;
  return head;
}

lstr_t lstr_t::rsplit_any(const lstr_t& set, bool strict) {
  if (length == 0) return lstr_t();
  d_uint32_t end = length;  // one past the last member of the run
  while (end > 0 && !set.has_char(data[end - 1])) --end;
  if (end == 0) return take_all_backward(strict);
  d_uint32_t start = end;  // the first member of the run
  while (start > 0 && set.has_char(data[start - 1])) --start;
  // Taken while length still covers the whole text, since both outcomes below change it.
  lstr_t tail(length - end, data + end);
  // The run reaches the front, so the text after it stands for the whole: two blanks and "ab"
  // become "ab", which is returned unless strict.
  if (start == 0) {
    *this = tail;
    return take_all_backward(strict);
  }
  length = start;
  return tail;
}

// Runs are trimmed before a field, not after the last one: with n = 1, "12", two blanks and "34"
// leave one blank and "34". Too few fields leave an empty slice, because the split is not strict.
lstr_t& lstr_t::skip_fields(d_uint32_t n, char sep) {
  for (d_uint32_t i = 0; i < n && length != 0; ++i) {
    ltrim(sep);
    split(sep, false);
  }
  return *this;
}
