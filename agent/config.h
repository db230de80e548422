#pragma once

// One parsed configuration: keys made of a section name, a slash and a parameter name ("Logging/Level"), compared
// without regard to letter case, each with the source it came from and an ordered list of text values.
// No lock: a configuration is filled first and then only read, while the threads that could read it are paused.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/logic/tribool.hpp>

#include "agent/subsystem.h"

// Case-insensitive traits: strncasecmp over the shorter length, the shorter text first on equality.
struct ci_char_traits : public std::char_traits<char> {
  static bool eq(char a, char b);
  static bool lt(char a, char b);
  static int compare(const char* a, const char* b, std::size_t n);
  static const char* find(const char* s, std::size_t n, char c);
};

typedef std::basic_string<char, ci_char_traits> ci_string;

class config_t : public ref_counted_t {
 public:
  struct param_t {
    std::string source;               // the file path, or the source text of an override ("command line")
    std::vector<std::string> values;  // at least one when made by the parser or set_param
  };

  typedef std::map<ci_string, param_t> entries_t;
  typedef boost::function<void(const std::string&)> warning_handler_t;

  // A missing key: "Parameter not found: " and the key as the caller gave it.
  class param_not_found : public std::runtime_error {
   public:
    explicit param_not_found(const std::string& key);
  };

  // Throws param_not_found for a missing key, std::logic_error for an entry without values.
  const param_t& find_param(const std::string& key) const;
  // Replaces the key's entry with the value text split at every comma (no trimming, no quotes).
  void set_param(const std::string& key, const std::string& source, const std::string& value_text);
  void clear() { entries_.clear(); }

  // "in <source>" when the key is known, " at parameter \"<key>\"" when the key is not empty, ": " and the message.
  std::string error_text(const std::string& message, const std::string& key) const;
  [[noreturn]] void throw_error(const std::string& message, const std::string& key) const;
  void warn(const std::string& text) const;
  void warn_default(const std::string& default_text, const std::string& error_text) const;

  // "y", "yes", "true", "1" / "n", "no", "false", "0", letters without regard to case; anything else throws.
  bool parse_bool(const std::string& value, const std::string& key) const;

  // The getters without a default throw on a missing, repeated or bad value.
  void get_bool(const std::string& key, bool& out) const;
  void get_tribool(const std::string& key, boost::tribool& out) const;

  // The getters with a default never throw for a missing, repeated or bad value: they warn (unless quiet) with the
  // error text, ". Default value (", the default and ") used." and store the default.
  void get_bool_or(const std::string& key, bool& out, bool default_value) const;
  void get_string_or(const std::string& key, std::string& out, const std::string& default_value,
                     bool quiet = false) const;
  void get_number_or(const std::string& key, uint32_t& out, uint32_t minimum, uint32_t maximum,
                     uint32_t default_value) const;
  void get_tribool_or(const std::string& key, boost::tribool& out, boost::tribool default_value,
                      bool quiet = false) const;
  // Host and path of an HTTP address (scheme empty or "http" in any case); an empty text gives empty parts.
  // Throws "cannot parse url ..." when the chosen text is no such address; that failure takes no default.
  void get_url_or(const std::string& key, const std::string& default_value, std::string& host,
                  std::string& path) const;

  void set_warning_handler(const warning_handler_t& handler) { warning_handler_ = handler; }
  entries_t& entries() { return entries_; }
  const entries_t& entries() const { return entries_; }

 private:
  const std::string& single_value(const std::string& key) const;

  entries_t entries_;
  warning_handler_t warning_handler_;
};
