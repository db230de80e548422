/*
 * Reads and writes a set of rights as blank-separated text and also writes it as raw bytes. The
 * text is a count followed by that many id and value pairs; load takes it apart with the scu
 * readers, which share one position that each call moves past its token. Every pair load reads
 * goes through insert, which settles duplicates.
 */
#include "kern/rights.h"

#include <cstring>

#include "kern/logger.h"
#include "kern/number.h"
#include "kern/right_names.h"
#include "kern/text.h"

namespace {

constexpr int debug2_level = 11;
constexpr int warning_level = 2;
constexpr size_t number_token_room = 32;

bool log_enabled(int level) { return if_logger_t::Log && if_logger_t::Log->is_enabled(level); }

std::string decimal(d_uint64_t value) {
  std::string text;
  append_u64(value, text);
  return text;
}

template <typename T>
void append_raw(std::string& out, T value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof bytes);
}

}  // namespace

namespace scu {

void get_string(const std::string& text, size_t& position, std::string& out) {
  KERN_CATCH_POINT();
  if (position >= text.size()) KERN_RAISE(parse_exception, "EOS before string detected");
  if (text[position] == ' ') {
    ++position;
    KERN_RAISE(parse_exception, "empty quotted string");
  }
  size_t end = text.find(' ', position);
  if (end == std::string::npos) end = text.size();
  lstr_t token(static_cast<d_uint32_t>(end - position), text.data() + position);
  // Steps over one separating blank: in "5 7" the first call leaves position at 2, the second at
  // 3, the text's end, which load checks for.
  position = end == text.size() ? end : end + 1;
  dequote_string(token, out);
}

d_uint64_t get_number(const std::string& text, size_t& position) {
  KERN_CATCH_POINT();
  std::string token;
  token.reserve(number_token_room);
  get_string(text, position, token);
  try {
    return string_to_uint64(lstr_t(token));
  } catch (d_exception_t_shell_t& e) {
    KERN_RAISE_CAUSE(parse_exception, e.release(), "cannot convert \"%s\" to number", token.c_str());
  }
}

void put_string(std::string& out, const std::string& value) { quote_string(value.data(), value.size(), out); }

void put_number(std::string& out, d_uint64_t value) { append_u64(value, out); }

}  // namespace scu

// Entries already held stay, and those read before an exception remain. "2 1 1 15 0" turns right 1
// on and right 15 off.
void rights_t::load(const std::string& text) {
  KERN_CATCH_POINT();
  size_t position = 0;
  d_uint64_t count = scu::get_number(text, position);
  if (log_enabled(debug2_level)) if_logger_t::Log->debug2("Serialized rights number is %s", decimal(count).c_str());
  // The doubled percent signs survive this first formatting, giving "  right %-28s -> %s" for use
  // in the loop.
  std::string line_format = str_format("  right %%-%us -> %%s", right_name_width);
  for (d_uint64_t i = 0; i < count; ++i) {
    // Id and value are read in separate statements because argument evaluation order is
    // unspecified and both calls move position.
    d_uint64_t id = scu::get_number(text, position);
    d_uint64_t value = scu::get_number(text, position);
    insert(id, value);
    if (log_enabled(debug2_level))
      if_logger_t::Log->print(debug2_level, line_format.c_str(), find_name(static_cast<unsigned>(id)).c_str(),
                              value != 0 ? "ON" : "OFF");
  }
  if (position != text.size()) KERN_RAISE(parse_exception, "not at EOS after all");
}

void rights_t::store(std::string& out) const {
  KERN_CATCH_POINT();
  append_ulong(static_cast<d_uint32_t>(size()), out);
  for (const value_type& entry : *this) {
    out += ' ';
    append_u64(entry.first, out);
    out += ' ';
    append_u64(entry.second, out);
  }
}

void rights_t::binary(std::string& out) const {
  KERN_CATCH_POINT();
  // No separators here: the count and the pairs follow each other in the host's byte order.
  append_raw(out, static_cast<d_uint32_t>(size()));
  for (const value_type& entry : *this) {
    append_raw(out, entry.first);
    append_raw(out, entry.second);
  }
}

void rights_t::insert(d_uint64_t id, d_uint64_t value) {
  KERN_CATCH_POINT();
  // emplace leaves an existing entry alone, so a duplicate is logged and then overwritten below:
  // the last value wins.
  auto placed = emplace(id, value);
  if (placed.second) return;
  if (log_enabled(warning_level))
    if_logger_t::Log->warning("Something is wrong with DB because of duplicate right {%s -> %s}", decimal(id).c_str(),
                              decimal(value).c_str());
  placed.first->second = value;
}

std::string rights_t::find_name(unsigned id) {
  KERN_CATCH_POINT();
  auto found = rights::values::statics::names.find(id);
  if (found != rights::values::statics::names.end()) return found->second;
  // An id outside the table still gets a readable name, such as "#500".
  return "#" + decimal(id);
}
