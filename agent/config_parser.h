#pragma once

// The INI-like syntax of the agent's configuration file and the suite's common ini file: section lines in square
// brackets, "name = value" lines, comments after '#' or ';', comma-separated values, double quotes, backslash escapes
// and backslash line continuation. A line ends at a line feed, a carriage return, or a carriage return followed by a
// line feed; line numbers in errors are the physical lines of the file.

#include <stdexcept>
#include <string>
#include <vector>

class config_t;

// A syntax error: "Parse error at line <n>: <message>".
class parse_error : public std::runtime_error {
 public:
  explicit parse_error(const std::string& text) : std::runtime_error(text) {}
};

// Adds every parameter of the file to the target under "section/name", appending to keys that occur more than once,
// with the path as the source. Throws parse_error, or load_file's "Failed to read file <path>".
void parse_config_file(config_t& target, const std::string& path);

// Same, from a text already in memory; the path is only the source recorded with each parameter.
void parse_config_text(config_t& target, const std::string& text, const std::string& path);

// The part of the line before its first '#' or ';', quotes notwithstanding, without leading and trailing blanks.
std::string strip_comment_and_trim(const std::string& line);

// The text's lines: CR LF, a lone CR and a lone LF each end one line, so a file from any platform keeps its physical
// line numbers. A final line end gives a final empty line; the empty text is one empty line.
std::vector<std::string> split_config_lines(const std::string& text);
