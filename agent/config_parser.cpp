/*
 * Turns INI-like text into config_t entries. parse_config_text cuts the text into lines and offers
 * the current one to three parsers in turn; the first that accepts it decides where reading goes
 * on. Parameter lines go through a state machine that collects name and values in a scan_t, can
 * run on over several lines, and writes to the entries only once it has finished. The section name
 * is shared state: a header sets it, and later parameters use it until the next header.
 */
#include "agent/config_parser.h"

#include <cctype>
#include <memory>
#include <vector>

#include "agent/config.h"
#include "agent/file_utils.h"
#include "agent/text_utils.h"

namespace {

typedef std::vector<std::string> lines_t;

// Position in the line list: the index of the next line to read.
struct line_cursor_t {
  // A pointer, unlike a reference, keeps the cursor assignable, which parse_config_text needs to
  // take over a successful attempt.
  const lines_t* lines;
  std::size_t next;

  bool at_end() const { return next >= lines->size(); }
  const std::string& current() const { return (*lines)[next]; }
};

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

[[noreturn]] void throw_syntax_error(const line_cursor_t& cursor, const char* message) {
  throw parse_error("Parse error at line " + std::to_string(cursor.next + 1) + ": " + message);
}

class parser {
 public:
  virtual ~parser() = default;
  // True when the line (and possibly following ones) was consumed; the cursor then stands after it.
  virtual bool parse(line_cursor_t& cursor, config_t::entries_t& entries, ci_string& section,
                     const std::string& source) = 0;
};

class empty_parser : public parser {
 public:
  bool parse(line_cursor_t& cursor, config_t::entries_t&, ci_string&, const std::string&) override {
    if (!strip_comment_and_trim(cursor.current()).empty()) return false;
    ++cursor.next;
    return true;
  }
};

class sec_parser : public parser {
 public:
  bool parse(line_cursor_t& cursor, config_t::entries_t&, ci_string& section, const std::string&) override {
    const std::string line = strip_comment_and_trim(cursor.current());
    if (line.size() < 3 || line.front() != '[' || line.back() != ']') return false;
    const std::string name = trimmed(line.substr(1, line.size() - 2));
    section.assign(name.data(), name.size());
    ++cursor.next;
    return true;
  }
};

// The character-driven state machine of a "name = value" line.
class data_parser : public parser {
 public:
  bool parse(line_cursor_t& cursor, config_t::entries_t& entries, ci_string& section,
             const std::string& source) override;

 private:
  // before_value skips leading blanks, value_state collects, blank_in_value holds blanks back
  // until more text follows, and quoted lets commas and comment marks through. The line a = x y ,
  // "p,q" # c gives the values x y and "p,q", the second with its quotes until finish calls
  // unquote.
  enum state_t { name_state, before_value, value_state, blank_in_value, quoted, escape };

  struct scan_t {
    std::string name;
    // Starts with one empty string, so values.back() is valid from the outset and "a =" yields one
    // empty value.
    std::vector<std::string> values{std::string()};
    std::string pending_blanks;
    state_t state = name_state;
    state_t return_state = value_state;
    bool finished = false;
  };

  static void step_at_end_of_line(scan_t& scan, line_cursor_t& cursor, const std::string*& line, std::size_t& pos);
  static bool step(scan_t& scan, char c, const line_cursor_t& cursor);
  static void finish(scan_t& scan, config_t::entries_t& entries, const ci_string& section,
                     const std::string& source);
};

bool data_parser::parse(line_cursor_t& cursor, config_t::entries_t& entries, ci_string& section,
                        const std::string& source) {
  scan_t scan;
  const std::string* line = &cursor.current();
  std::size_t pos = 0;
  while (!scan.finished) {
    if (pos >= line->size()) {
      step_at_end_of_line(scan, cursor, line, pos);
      continue;
    }
    // A false result means that only the state changed, and the same character is read again in
    // the new state.
    if (step(scan, (*line)[pos], cursor)) ++pos;
  }
  ++cursor.next;
  finish(scan, entries, section, source);
  return true;
}

void data_parser::step_at_end_of_line(scan_t& scan, line_cursor_t& cursor, const std::string*& line,
                                      std::size_t& pos) {
  if (scan.state == name_state) throw_syntax_error(cursor, "No '=' sign found");
  // A backslash at the line's end joins the next line and returns to the state it came from, so
  // open quotes carry over. On the last line there is nothing to join: the backslash is dropped
  // and the value ends.
  if (scan.state == escape && cursor.next + 1 < cursor.lines->size()) {
    ++cursor.next;
    line = &cursor.current();
    pos = 0;
    scan.state = scan.return_state;
    return;
  }
  scan.finished = true;
}

// Returns whether the character was consumed.
bool data_parser::step(scan_t& scan, char c, const line_cursor_t& cursor) {
  std::string& value = scan.values.back();
  switch (scan.state) {
    case name_state:
      if (c != '=') {
        scan.name += c;
        return true;
      }
      scan.name = trimmed(scan.name);
      if (scan.name.empty()) throw_syntax_error(cursor, "Parameter name empty");
      scan.state = before_value;
      return true;
    case before_value:
      if (c == '#' || c == ';') {
        scan.finished = true;
        return true;
      }
      if (is_blank(c)) return true;
      scan.state = value_state;
      return false;
    case value_state:
      if (c == '#' || c == ';') {
        scan.finished = true;
      } else if (c == ' ' || c == '\t') {
        // Overwrites instead of appending, because an earlier run is still here after being copied
        // into the value.
        scan.pending_blanks.assign(1, c);
        scan.state = blank_in_value;
      } else if (c == '"') {
        value += c;
        scan.state = quoted;
      } else if (c == ',') {
        scan.values.emplace_back();
        scan.state = before_value;
      } else if (c == '\\') {
        scan.return_state = value_state;
        scan.state = escape;
      } else {
        value += c;
      }
      return true;
    case blank_in_value:
      if (c == '#' || c == ';') {
        // The held blanks are not added, which trims the end of the value.
        scan.finished = true;
        return true;
      }
      if (c == ',') {
        scan.values.emplace_back();
        scan.state = before_value;
        return true;
      }
      if (is_blank(c)) {
        scan.pending_blanks += c;
        return true;
      }
      value += scan.pending_blanks;
      scan.state = value_state;
      return false;
    case quoted:
      if (c == '"') {
        scan.state = value_state;
      } else if (c == '\\') {
        scan.return_state = quoted;
        scan.state = escape;
        return true;
      }
      value += c;
      return true;
    case escape:
      // Taken as it is, so "\," is a comma within the value and not a separator.
      value += c;
      scan.state = scan.return_state;
      return true;
  }
  return true;
}

void data_parser::finish(scan_t& scan, config_t::entries_t& entries, const ci_string& section,
                         const std::string& source) {
  const std::string key = std::string(section.data(), section.size()) + "/" + scan.name;
  config_t::param_t& param = entries[ci_string(key.data(), key.size())];
  for (std::string& value : scan.values) {
    unquote(value);
    // Repeated keys add up: "a = 1" and "a = 2,3" in one section give three values, and the source
    // becomes that of the last.
    param.values.push_back(value);
  }
  param.source = source;
}

}  // namespace

std::string strip_comment_and_trim(const std::string& line) {
  return trimmed(line.substr(0, line.find_first_of("#;")));
}

void parse_config_text(config_t& target, const std::string& text, const std::string& path) {
  const lines_t lines = split_config_lines(text);
  empty_parser empty;
  sec_parser sections;
  data_parser data;
  // data_parser comes last because it accepts the line or throws, so each round moves the cursor
  // on.
  parser* const parsers[] = {&empty, &sections, &data};
  ci_string section;
  line_cursor_t cursor{&lines, 0};
  while (!cursor.at_end()) {
    for (parser* candidate : parsers) {
      // Only the cursor is tried on a copy. Entries and section are passed as they are, so a
      // parser must not change them before it is sure to accept the line.
      line_cursor_t attempt = cursor;
      if (candidate->parse(attempt, target.entries(), section, path)) {
        cursor = attempt;
        break;
      }
    }
  }
}

void parse_config_file(config_t& target, const std::string& path) {
  parse_config_text(target, load_file(path, config_file_limit), path);
}

std::vector<std::string> split_config_lines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // Skips the LF of a CR LF pair: "a\r\nb" is two lines, while "a\n\rb" is three, the middle
      // one empty.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  return lines;
}
