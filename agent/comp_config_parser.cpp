/*
 * Reads a configuration file whole, cuts it into lines and turns them into name and text pairs in
 * an app_config_t. Line parsers are offered the current line in a fixed order, and the first to
 * return true has also moved the shared cursor past what it used. The section name is shared too:
 * sec_parser sets it and data_parser puts it before the parameter name. A parser that declines
 * must leave cursor, section and output alone, because the next one starts from them.
 */
#include "agent/comp_config_parser.h"

#include <strings.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <vector>

#include "agent/amc_data.h"
#include "agent/config_parser.h"
#include "agent/file_utils.h"
#include "agent/text_utils.h"

namespace comp_config {
namespace {

typedef std::vector<std::string> lines_t;

// Within this namespace the name hides the global parse_error from agent/config_parser.h, and the
// two types share only their base. A handler for the global type does not catch this one; a
// handler for std::runtime_error does.
class parse_error : public std::runtime_error {
 public:
  parse_error(size_t line, const std::string& message)
      : std::runtime_error("Parse error at line " + std::to_string(line) + ": " + message) {}
};

struct cursor_t {
  const lines_t& lines;
  size_t pos;

  const std::string& line() const { return lines[pos]; }
  bool at_end() const { return pos >= lines.size(); }
  size_t line_number() const { return pos + 1; }
};

bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

void trim_right(std::string& text) {
  while (!text.empty() && is_blank(text.back())) text.pop_back();
}

// The section name when the line is a "[name]" header.
bool section_header(const std::string& line, std::string& name) {
  // The comment is cut off first, so "[a] # x" is a header, while "[a#b]" becomes "[a" and is not.
  const std::string stripped = strip_comment_and_trim(line);
  if (stripped.size() < 3 || stripped.front() != '[' || stripped.back() != ']') return false;
  name = trimmed(stripped.substr(1, stripped.size() - 2));
  return true;
}

bool equals_ignoring_case(const std::string& text, const char* word) { return strcasecmp(text.c_str(), word) == 0; }

void append_value(app_config_t& out, const std::string& name, const std::string& text) {
  // Joins without a separator; callers pass text whose lines each end in a line feed, so two
  // blocks stored under one name stay on separate lines.
  out[to_ci_string(name)] += text;
}

class parser {
 public:
  virtual bool parse(cursor_t& cursor, app_config_t& out, ci_string& section) = 0;
  virtual ~parser() = default;
};

class empty_parser : public parser {
 public:
  bool parse(cursor_t& cursor, app_config_t&, ci_string&) override {
    if (!strip_comment_and_trim(cursor.line()).empty()) return false;
    ++cursor.pos;
    return true;
  }
};

class rule_parser : public parser {
 public:
  explicit rule_parser(const std::map<std::string, std::string>* rules) : rules_(rules) {}

  bool parse(cursor_t& cursor, app_config_t& out, ci_string&) override {
    std::string section;
    if (!rules_ || !section_header(cursor.line(), section)) return false;
    std::string name;
    if (!find_rule(*rules_, section, name)) return false;
    std::string text = cursor.line() + "\n";
    // The block runs to the next header of any kind, which stays unread for the next round.
    // section is only scratch space here, since find_rule has already given name.
    for (++cursor.pos; !cursor.at_end() && !section_header(cursor.line(), section); ++cursor.pos) {
      const std::string& line = cursor.line();
      if (!line.empty() && line[0] != '#' && line[0] != ';') text += line + "\n";
    }
    if (name.size() > 1 && name[0] == '/') name.erase(0, 1);
    append_value(out, name, text);
    return true;
  }

 private:
  const std::map<std::string, std::string>* rules_;
};

class sec_parser : public parser {
 public:
  bool parse(cursor_t& cursor, app_config_t&, ci_string& section) override {
    std::string name;
    if (!section_header(cursor.line(), name)) return false;
    section = to_ci_string(name);
    ++cursor.pos;
    return true;
  }
};

class mime_parser : public parser {
 public:
  bool parse(cursor_t& cursor, app_config_t& out, ci_string&) override {
    if (!equals_ignoring_case(strip_comment_and_trim(cursor.line()), "mimestart")) return false;
    std::string text = cursor.line() + "\n";
    for (++cursor.pos; !cursor.at_end(); ++cursor.pos) {
      text += cursor.line() + "\n";
      if (equals_ignoring_case(strip_comment_and_trim(cursor.line()), "mimeend")) {
        ++cursor.pos;
        append_value(out, "_MIME_RULES", text);
        return true;
      }
    }
    throw parse_error(cursor.lines.size(), "Unterminated mime rules section (MimeEnd expected)");
  }
};

class data_parser : public parser {
 public:
  bool parse(cursor_t& cursor, app_config_t& out, ci_string& section) override {
    const std::string& line = cursor.line();
    const size_t equals = line.find('=');
    if (equals == std::string::npos) throw parse_error(cursor.line_number(), "No '=' sign found");
    const std::string name = trimmed(line.substr(0, equals));
    if (name.empty()) throw parse_error(cursor.line_number(), "Parameter name empty");
    std::string& value = out[section + "/" + to_ci_string(name)];
    // A repeated parameter gathers its texts in one string: "a = 1" and later "a = 2" give "1,2".
    if (!value.empty()) value += ',';
    read_value(cursor, skip_blanks(line, equals + 1), value);
    trim_right(value);
    ++cursor.pos;
    return true;
  }

 private:
  static size_t skip_blanks(const std::string& line, size_t pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    return pos;
  }

  // Appends the value's characters from pos on; a backslash at a line's end continues on the next line.
  static void read_value(cursor_t& cursor, size_t pos, std::string& value) {
    bool quoted = false;
    for (;;) {
      const std::string& line = cursor.line();
      if (pos >= line.size()) return;
      const char c = line[pos++];
      if (c == '\\') {
        if (pos < line.size()) {
          // The backslash is dropped and the next character taken as it is, so "\#" stores "#" and
          // does not start a comment.
          value += line[pos++];
        } else if (cursor.pos + 1 < cursor.lines.size()) {
          ++cursor.pos;
          pos = 0;
        } else {
          return;
        }
      } else if (!quoted && (c == '#' || c == ';')) {
        return;
      } else {
        // Quotes stay in the stored text; they only keep '#' and ';' from ending it.
        if (c == '"') quoted = !quoted;
        value += c;
      }
    }
  }
};

}  // namespace

void parse_file(const std::string& path, const std::map<std::string, std::string>* rules, bool mime_enabled,
                app_config_t* out) {
  const lines_t lines = split_config_lines(load_file(path, config_file_limit));
  std::vector<std::unique_ptr<parser>> parsers;
  // Order decides here. rule_parser must see a header before sec_parser takes it, and mime_parser
  // must come before data_parser, which would throw on a "MimeStart" line for want of '='.
  // data_parser is last because it either consumes the line or throws, so the loop below moves on
  // in every round.
  parsers.push_back(std::make_unique<empty_parser>());
  parsers.push_back(std::make_unique<rule_parser>(rules));
  parsers.push_back(std::make_unique<sec_parser>());
  if (mime_enabled) parsers.push_back(std::make_unique<mime_parser>());
  parsers.push_back(std::make_unique<data_parser>());
  ci_string section;
  cursor_t cursor{lines, 0};
  while (!cursor.at_end()) {
    for (const auto& line_parser : parsers) {
      if (line_parser->parse(cursor, *out, section)) break;
    }
  }
}

}  // namespace comp_config
