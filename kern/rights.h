#pragma once

// The set of rights a station has (right id to the value the server granted, 0 meaning off), with its text form
// "<count>{ <id> <value>}" and a binary form, and the readers and writers of blank-separated %-escaped tokens.

#include <cstddef>
#include <map>
#include <string>

#include "kern/amtypes.h"
#include "kern/exception.h"

// A value: its owner copies it and hands it on; nothing is locked.
class rights_t : public std::map<d_uint64_t, d_uint64_t> {
public:
  // Parses the text form and inserts every entry; the set is not emptied first, and entries read before an
  // error stay. Raises parse_exception (quoted_format_exception for a bad escape inside a token).
  void load(const std::string& text);
  // Appends the text form.
  void store(std::string& out) const;
  // Appends the binary form: the entry count (4 bytes), then per entry in ascending id order the id and the
  // value (8 bytes each); host byte order, no padding.
  void binary(std::string& out) const;
  // Adds an entry; a duplicate id is logged as a warning and its new value replaces the old one.
  void insert(d_uint64_t id, d_uint64_t value);
  // The right's name, or "#" and the id for an id without a name.
  static std::string find_name(unsigned id);
};

namespace scu {

// Reads the token at position (up to the next blank or the end), moves position past it and its blank, and
// decodes it into out. Raises parse_exception "EOS before string detected" or "empty quotted string".
void get_string(const std::string& text, size_t& position, std::string& out);
// Reads a token and converts it to an unsigned number; a bad number raises parse_exception with the conversion
// error as its cause.
d_uint64_t get_number(const std::string& text, size_t& position);
// Writers add no separator: a caller writing several tokens puts one blank between them.
void put_string(std::string& out, const std::string& value);
void put_number(std::string& out, d_uint64_t value);

}  // namespace scu
