/*
 * Implements a case-insensitive string type and the configuration lookup built on it. A getter
 * goes through single_value and find_param to the stored text, converts it and throws on a
 * problem; the getters with a default catch this, report it through warn_default and store the
 * default. Error texts take the source from the entry itself, so a message can tell which file or
 * override gave the bad value.
 */
#include "agent/config.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <locale>

#include <boost/lexical_cast.hpp>

bool ci_char_traits::eq(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

bool ci_char_traits::lt(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) < std::tolower(static_cast<unsigned char>(b));
}

int ci_char_traits::compare(const char* a, const char* b, std::size_t n) {
  return n == 0 ? 0 : strncasecmp(a, b, n);
}

const char* ci_char_traits::find(const char* s, std::size_t n, char c) {
  for (std::size_t i = 0; i < n; ++i) {
    if (eq(s[i], c)) return s + i;
  }
  return nullptr;
}

namespace {

ci_string to_key(const std::string& key) { return ci_string(key.data(), key.size()); }

std::string upper_case(const std::string& text) {
  std::string result(text);
  const std::locale locale;
  for (char& c : result) c = std::toupper(c, locale);
  return result;
}

std::string bool_text(bool value) { return value ? "1" : "0"; }

// As the file spells the value: a warning that names "0" for POSSIBLE sends the reader after a value the key never
// takes.
std::string tribool_text(boost::tribool value) {
  if (boost::indeterminate(value)) return "POSSIBLE";
  return value ? "YES" : "NO";
}

// lexical_cast reads "-1" as 4294967295; a negative text is refused with the conversion's own error instead.
uint32_t to_uint32(const std::string& text) {
  if (text.find('-') != std::string::npos) throw boost::bad_lexical_cast();
  // Text that is empty, not a number or above 4294967295 makes lexical_cast throw
  // bad_lexical_cast, which get_number_or catches as a std::exception.
  return boost::lexical_cast<uint32_t>(text);
}

}  // namespace

config_t::param_not_found::param_not_found(const std::string& key)
    : std::runtime_error("Parameter not found: " + key) {}

const config_t::param_t& config_t::find_param(const std::string& key) const {
  const entries_t::const_iterator found = entries_.find(to_key(key));
  if (found == entries_.end()) throw param_not_found(key);
  // Protects values.front() in single_value, which would be undefined on an empty list.
  if (found->second.values.empty()) throw std::logic_error(error_text("Empty value std::list for ", key));
  return found->second;
}

void config_t::set_param(const std::string& key, const std::string& source, const std::string& value_text) {
  param_t param;
  param.source = source;
  std::string::size_type begin = 0;
  for (;;) {
    const std::string::size_type comma = value_text.find(',', begin);
    if (comma == std::string::npos) break;
    param.values.push_back(value_text.substr(begin, comma - begin));
    begin = comma + 1;
  }
  // The piece after the last comma is added even when empty, so there is at least one value: ""
  // gives one empty value, and "a," gives "a" and "".
  param.values.push_back(value_text.substr(begin));
  // Assignment drops the earlier values, unlike the file parser, which appends; an existing key
  // keeps its first spelling in the map.
  entries_[to_key(key)] = param;
}

std::string config_t::error_text(const std::string& message, const std::string& key) const {
  std::string text;
  // Looks the key up directly instead of calling find_param, which calls this method for an entry
  // without values and would recurse without end.
  const entries_t::const_iterator found = entries_.find(to_key(key));
  if (found != entries_.end()) text = "in " + found->second.source;
  if (!key.empty()) text += " at parameter \"" + key + "\"";
  return text + ": " + message;
}

void config_t::throw_error(const std::string& message, const std::string& key) const {
  throw std::runtime_error(error_text(message, key));
}

void config_t::warn(const std::string& text) const {
  // Calling an empty boost::function throws bad_function_call, so without a handler the warning is
  // dropped.
  if (warning_handler_) warning_handler_(text);
}

void config_t::warn_default(const std::string& default_text, const std::string& error_text) const {
  warn(error_text + ". Default value (" + default_text + ") used.");
}

// The result refers into the stored entry, so it lasts only until that entry is replaced or
// cleared.
const std::string& config_t::single_value(const std::string& key) const {
  const param_t& param = find_param(key);
  if (param.values.size() > 1) throw_error("Multiple values are not allowed", key);
  return param.values.front();
}

bool config_t::parse_bool(const std::string& value, const std::string& key) const {
  const std::string upper = upper_case(value);
  if (upper == "Y" || upper == "YES" || upper == "TRUE" || upper == "1") return true;
  if (upper == "N" || upper == "NO" || upper == "FALSE" || upper == "0") return false;
  throw_error("Cannot construct boolean value from\"" + value + "\"", key);
}

void config_t::get_bool(const std::string& key, bool& out) const { out = parse_bool(single_value(key), key); }

// Accepts fewer spellings than parse_bool: "1" or "Y" throws here, since only the three full words
// count.
void config_t::get_tribool(const std::string& key, boost::tribool& out) const {
  const std::string& value = single_value(key);
  const std::string upper = upper_case(value);
  if (upper == "YES") {
    out = true;
  } else if (upper == "NO") {
    out = false;
  } else if (upper == "POSSIBLE") {
    out = boost::indeterminate;
  } else {
    throw_error("Cannot construct tribool value from\"" + value + "\"", key);
  }
}

void config_t::get_bool_or(const std::string& key, bool& out, bool default_value) const {
  try {
    get_bool(key, out);
  } catch (const std::exception& e) {
    warn_default(bool_text(default_value), e.what());
    out = default_value;
  }
}

void config_t::get_string_or(const std::string& key, std::string& out, const std::string& default_value,
                             bool quiet) const {
  try {
    // A list counts as an error here: an unquoted a,b in the file is two values, so the default is
    // stored instead.
    out = single_value(key);
  } catch (const std::exception& e) {
    if (!quiet) warn_default(default_value, e.what());
    out = default_value;
  }
}

void config_t::get_number_or(const std::string& key, uint32_t& out, uint32_t minimum, uint32_t maximum,
                             uint32_t default_value) const {
  try {
    const uint32_t number = to_uint32(single_value(key));
    if (number < minimum || number > maximum) {
      // Caught just below, so an out-of-range number ends as the default: with limits 1 and 10,
      // "10" is stored and "11" is not. The default itself is not checked against the limits.
      throw_error("Value \"" + std::to_string(number) + "\" out of range", key);
    }
    out = number;
  } catch (const std::exception& e) {
    warn_default(std::to_string(default_value), e.what());
    out = default_value;
  }
}

void config_t::get_tribool_or(const std::string& key, boost::tribool& out, boost::tribool default_value,
                              bool quiet) const {
  try {
    get_tribool(key, out);
  } catch (const std::exception& e) {
    if (!quiet) warn_default(tribool_text(default_value), e.what());
    out = default_value;
  }
}

void config_t::get_url_or(const std::string& key, const std::string& default_value, std::string& host,
                          std::string& path) const {
  std::string text;
  // Only the lookup is covered by the catch; whichever text results, the default included, is then
  // parsed by the same rules and may throw.
  try {
    text = single_value(key);
  } catch (const std::exception& e) {
    warn_default(default_value, e.what());
    text = default_value;
  }
  if (text.empty()) {
    host.clear();
    path.clear();
    return;
  }
  std::string scheme;
  std::string rest = text;
  const std::string::size_type separator = text.find("://");
  if (separator != std::string::npos) {
    scheme = text.substr(0, separator);
    rest = text.substr(separator + 3);
  }
  const std::string::size_type slash = rest.find('/');
  const std::string found_host = rest.substr(0, slash);
  const std::string found_path = slash == std::string::npos ? std::string() : rest.substr(slash);
  // A missing scheme passes, "https" does not, and "/a" fails for its empty host. host and path
  // are still untouched when this throws.
  if (found_host.empty() || !(scheme.empty() || upper_case(scheme) == "HTTP")) {
    throw std::runtime_error("cannot parse url \"" + text + "\" at parameter \"" + key + "\"");
  }
  host = found_host;
  path = found_path;
}
