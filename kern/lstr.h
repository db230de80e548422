#pragma once

// lstr_t: a non-owning view of a run of bytes, passed by value.
//
// Parsers consume their input by cutting fields off the front or the back of a slice. Nothing here allocates
// (except str()), copies the viewed bytes or raises (except the number readers, which raise
// number_format_exception, and the constructors from longer-than-4-GiB texts, which raise std::length_error).
// A slice needs no terminating NUL. Whoever made the slice keeps its bytes alive.
//
// Case-insensitive operations pass each byte as an unsigned value to the C library's toupper, in the process's
// locale. A "set" argument is a slice whose bytes are the members of the set (tested with has_char); sets are
// meant to hold a handful of bytes.

#include <cstring>
#include <string>

#include "kern/amtypes.h"

struct lstr_t {
  d_uint32_t length;
  const char* data;

  lstr_t() : length(0), data(nullptr) {}
  lstr_t(d_uint32_t n, const char* p) : length(n), data(p) {}
  // Throws std::length_error for texts of 4 GiB or more, which a 32-bit length cannot view.
  lstr_t(const char* text) : length(checked_length(std::strlen(text))), data(text) {}
  lstr_t(const std::string& text) : length(checked_length(text.size())), data(text.data()) {}

  // Blank, carriage return, line feed, horizontal tab and form feed; no vertical tab.
  static const lstr_t blanks;

  bool empty() const { return length == 0; }

  // Tests and comparisons.
  bool has_char(char c) const;
  bool has_any_of(d_uint32_t n, const char* p) const;
  bool operator==(const lstr_t& other) const;
  bool operator!=(const lstr_t& other) const { return !(*this == other); }
  bool iequals(const lstr_t& other) const;
  // Bytes compare as signed char; on an equal common part the shorter slice is less.
  bool operator<(const lstr_t& other) const;
  bool iless(const lstr_t& other) const;
  bool starts_with(d_uint32_t n, const char* p) const;
  bool istarts_with(d_uint32_t n, const char* p) const;
  bool ends_with(d_uint32_t n, const char* p) const;
  bool iends_with(d_uint32_t n, const char* p) const;
  bool contains(d_uint32_t n, const char* p) const;
  bool icontains(d_uint32_t n, const char* p) const;
  // Index of the first (last) byte equal to c, or -1.
  d_int32_t find(char c) const;
  d_int32_t rfind(char c) const;
  // hash = hash * 31 + byte over the unsigned bytes, modulo 2^64, from 0.
  d_uint64_t hash() const;
  std::string str() const;

  // Trimming; each consumes and returns the slice itself.
  lstr_t& ltrim(char c);
  lstr_t& ltrim(const lstr_t& set);
  lstr_t& rtrim(char c);
  lstr_t& rtrim(const lstr_t& set);
  // A copy without leading and trailing members of blanks.
  lstr_t trim() const;

  // Cutting. Each consumes the slice and returns the piece cut off; the separator belongs to neither piece.
  // When the separator is missing: strict leaves the slice as it was and returns {0, null}; not strict returns
  // the whole former text and leaves an empty slice pointing at the end of the former text (forward
  // operations) or at its start (backward operations, the r-prefixed ones). An empty slice given to split,
  // rsplit, split_any or rsplit_any returns {0, null}. Multi-byte separators must not be empty.
  lstr_t cut_head(d_uint32_t n);
  lstr_t split(char sep, bool strict);
  lstr_t rsplit(char sep, bool strict);
  lstr_t split_by(const lstr_t& sep, bool strict);
  lstr_t isplit_by(const lstr_t& sep, bool strict);
  lstr_t rsplit_by(const lstr_t& sep, bool strict);
  lstr_t irsplit_by(const lstr_t& sep, bool strict);
  // The whole run of set members after (before) the cut point is passed over. A run that reaches the far end
  // of the text counts as a missing separator, the text on the near side of the run standing for the whole.
  lstr_t split_any(const lstr_t& set, bool strict);
  lstr_t rsplit_any(const lstr_t& set, bool strict);
  // Drops n fields separated by runs of sep (the leading columns of /proc lines).
  lstr_t& skip_fields(d_uint32_t n, char sep);

  // Numbers (kern/number.h has the readers). Base 10 takes an optional sign and digits only; any other base
  // goes through the C library's strto* with that base (0: chosen by prefix). Every failure, out of range
  // included, raises number_format_exception; the slice is not changed.
  d_uint32_t toul(unsigned base = 10) const;
  d_int64_t to64(unsigned base = 10) const;
  d_uint64_t tou64(unsigned base = 10) const;
  double tod() const;

 private:
  template <typename Equal>
  d_int64_t find_first(const lstr_t& needle, Equal equal) const;
  template <typename Equal>
  d_int64_t find_last(const lstr_t& needle, Equal equal) const;
  template <typename Equal>
  lstr_t split_at_first(const lstr_t& sep, bool strict, Equal equal);
  template <typename Equal>
  lstr_t split_at_last(const lstr_t& sep, bool strict, Equal equal);
  static d_uint32_t checked_length(size_t n) {
    if (n > 0xFFFFFFFFu) raise_too_long(n);
    return static_cast<d_uint32_t>(n);
  }
  [[noreturn]] static void raise_too_long(size_t n);
  lstr_t take_all_forward(bool strict);
  lstr_t take_all_backward(bool strict);
};
