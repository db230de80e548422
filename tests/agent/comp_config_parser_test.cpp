/*
 * Checks comp_config::parse_file from the outside: each input is written to a real file, parsed,
 * and the resulting app_config_t is compared as text. A parse error is folded into that same text,
 * so one expected string covers both the stored parameters and the failure message. The last test
 * calls the parser directly because it needs a path with no file behind it.
 */
#include "agent/comp_config_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "tests/support/temp_dir.h"

using test_support_n::temp_dir_t;

namespace {

class comp_config_test : public ::testing::Test {
 protected:
  // Parses the content as a file; returns the parameters as text, or "error: <what>" after them.
  std::string parse(const std::string& content, bool mime = true,
                    const std::map<std::string, std::string>& rules = {}) {
    const std::string path = dir_ / "component.conf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before parse_file opens it. Binary mode keeps "\r\n" and a lone "\r" exactly as the
    // case spells them, and opening truncates what an earlier case left at the same path.
    std::ofstream(path, std::ios::binary) << content;
    app_config_t out;
    try {
      comp_config::parse_file(path, &rules, mime, &out);
    } catch (const std::runtime_error& e) {
      return out.to_string() + "error: " + e.what();
    }
    return out.to_string();
  }

  temp_dir_t dir_;
};

}  // namespace

TEST_F(comp_config_test, parameters_values_and_errors) {
  struct case_t {
    const char* name;
    std::string content;
    std::string expected;
  };
  const case_t cases[] = {
      {"plain and comment", "[Main]\nkey = value ; comment\n", "Main/key = value\n"},
      {"quotes keep comment characters", "[s]\nk = \"a;b\" ; c\n", "s/k = \"a;b\"\n"},
      {"backslash escapes", "[s]\nk = a\\;b\n", "s/k = a;b\n"},
      {"continuation keeps leading blanks", "[s]\nk = abc\\\n  def\nl = 1\n", "s/k = abc  def\ns/l = 1\n"},
      {"backslash at end of last line", "[s]\nk = abc\\", "s/k = abc\n"},
      {"repeated keys accumulate", "[s]\nk=1\nk=2\n", "s/k = 1,2\n"},
      {"empty then value", "[s]\nk=\nk=2\n", "s/k = 2\n"},
      {"value then empty", "[s]\nk=1\nk=\n", "s/k = 1,\n"},
      {"names ignore case", "[Main]\nKey=1\n[MAIN]\nKEY=2\n", "Main/Key = 1,2\n"},
      {"before any section", "k=1\n", "/k = 1\n"},
      {"blank header is no header", "[]\n", "error: Parse error at line 1: No '=' sign found"},
      {"trimmed section name", "[ a ]\nk=1\n", "a/k = 1\n"},
      {"empty name", "[s]\n = 1\n", "error: Parse error at line 2: Parameter name empty"},
      {"crlf is one line end", "[s]\r\nk=1\r\nbroken\r\n", "s/k = 1\nerror: Parse error at line 3: No '=' sign found"},
      {"crlf continuation", "[s]\r\nk = abc\\\r\n  def\r\nl = 1\r\n", "s/k = abc  def\ns/l = 1\n"},
      {"crlf error after continuation", "[s]\r\nk = abc\\\r\n  def\r\n\r\nbroken\r\n",
       "s/k = abc  def\nerror: Parse error at line 5: No '=' sign found"},
      {"lone cr ends a line", "[s]\rk=1\rbroken", "s/k = 1\nerror: Parse error at line 3: No '=' sign found"},
      {"crlf mime block", "MimeStart\r\na\r\nMimeEnd\r\n", "_MIME_RULES = MimeStart\na\nMimeEnd\n\n"},
      {"blank and comment lines skipped", "  \n# c\n; d\n[s]\n   ; e\nk=1", "s/k = 1\n"},
      {"name keeps quotes and backslashes", "[s]\n\"a\\b\" = 1\n", "s/\"a\\b\" = 1\n"},
      {"unclosed quote runs to line end", "[s]\nk = \"a;b\n", "s/k = \"a;b\n"},
      {"mime block verbatim", "[s]\nMimeStart ; go\n# kept\n\ntext/plain deny\nMIMEEND\nk=1\n",
       "_MIME_RULES = MimeStart ; go\n# kept\n\ntext/plain deny\nMIMEEND\n\ns/k = 1\n"},
      {"unterminated mime", "MimeStart\na\nb", "error: Parse error at line 3: Unterminated mime rules section (MimeEnd expected)"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_EQ lets the remaining cases run after a mismatch, and the trace names the one that
    // failed.
    EXPECT_EQ(c.expected, parse(c.content));
  }
}

TEST_F(comp_config_test, mime_disabled_treats_the_block_as_data) {
  EXPECT_EQ("error: Parse error at line 1: No '=' sign found", parse("MimeStart\nMimeEnd\n", false));
}

TEST_F(comp_config_test, rule_sections_are_stored_whole) {
  const std::map<std::string, std::string> rules{{"Rule*", "/Rules"}, {"Other", "OtherRules"}};
  const std::string content =
      "[Main]\nk=1\n[RuleA]\nmask = *.exe\n\n# dropped\n; dropped\n  # kept indented\n[other]\nx y z\n"
      "[RULEB] ; c\nb=2\n[Tail]\nt=3\n";
  // RuleA and RULEB both match "Rule*" regardless of case, so their text is joined under one key
  // although [other] sits between them.
  EXPECT_EQ(
      "Main/k = 1\n"
      "OtherRules = [other]\nx y z\n\n"
      "Rules = [RuleA]\nmask = *.exe\n  # kept indented\n[RULEB] ; c\nb=2\n\n"
      "Tail/t = 3\n",
      parse(content, true, rules));
}

TEST_F(comp_config_test, unreadable_file_names_the_path) {
  app_config_t out;
  const std::string path = dir_ / "missing.conf";
  try {
    comp_config::parse_file(path, nullptr, true, &out);
    // Without this, a parse that did not throw would pass unnoticed.
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Failed to read file " + path, e.what());
  }
}
