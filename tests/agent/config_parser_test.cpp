/*
 * Pins down the grammar of the configuration text: how a line becomes a key with values, how
 * sections prefix the key, and which physical line an error names. Most tests are tables whose
 * rows go through parse() or parse_failure(), which feed the text to the parser without a file on
 * disk. Values are compared after comments, quotes, escapes and commas have been dealt with, so a
 * row shows the combined effect of these steps.
 */
#include "agent/config_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "agent/config.h"

namespace {

typedef std::vector<std::string> values_t;

config_t parse(const std::string& text) {
  config_t config;
  parse_config_text(config, text, "test.conf");
  return config;
}

// Only parse_error is turned into text; another exception type passes through and fails the test.
std::string parse_failure(const std::string& text) {
  try {
    parse(text);
  } catch (const parse_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(config_parser_test, parameter_lines_give_their_values) {
  struct case_t {
    const char* line;
    const char* key;
    values_t values;
  };
  // Double quotes keep a comma from splitting, even in mid-value, but are removed only as a pair
  // around a non-empty value: "a, b" loses them, x"a,b"y and "" do not. Single quotes mean
  // nothing, so 'a, b' splits in two. A backslash before the line end joins the lines and keeps
  // the next line's leading blanks.
  const case_t cases[] = {
      {"Name = value", "S/Name", {"value"}},
      {"Name = a, b ,c", "S/Name", {"a", "b", "c"}},
      {"Name =", "S/Name", {""}},
      {"Name = a,", "S/Name", {"a", ""}},
      {"My Name=  x   y  # note", "S/My Name", {"x   y"}},
      {"Name = \"a, b\" ; note", "S/Name", {"a, b"}},
      {"Name = \"a\\\"b\"", "S/Name", {"a\"b"}},
      {"Name = 'a, b'", "S/Name", {"'a", "b'"}},
      {"Name = x\"a,b\"y", "S/Name", {"x\"a,b\"y"}},
      {"Name = a\\,b\\#c", "S/Name", {"a,b#c"}},
      {"Name = \"\"", "S/Name", {"\"\""}},
      {"Name = \"abc", "S/Name", {"\"abc"}},
      {"A#B = 1", "S/A#B", {"1"}},
      {"Name = a=b", "S/Name", {"a=b"}},
      {"Name = \"a\" \"b\"", "S/Name", {"a\" \"b"}},
      {"Name = a\\\n   b", "S/Name", {"a   b"}},
      {"Name = a\\", "S/Name", {"a"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.line);
    const config_t config = parse(std::string("[S]\n") + c.line);
    ASSERT_EQ(1u, config.entries().size());
    // Copied into a std::string so that the comparison minds letter case, which the map's own key
    // type ignores.
    const std::string key(config.entries().begin()->first.data(), config.entries().begin()->first.size());
    EXPECT_EQ(c.key, key);
    EXPECT_EQ(c.values, config.entries().begin()->second.values);
    EXPECT_EQ("test.conf", config.entries().begin()->second.source);
  }
}

TEST(config_parser_test, section_lines_set_the_section) {
  struct case_t {
    const char* text;
    const char* key;
  };
  // Without a section the key starts with the slash, and an empty section leaves nothing behind
  // when the next one begins.
  const case_t cases[] = {
      {"[Agent]\nx=1", "Agent/x"},
      {"  [ Agent ]  # comment\nx=1", "Agent/x"},
      {"[Agent];x\nx=1", "Agent/x"},
      {"[a=b]\nx=1", "a=b/x"},
      {"x=1", "/x"},
      {"[A]\n[B]\nx=1", "B/x"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    const config_t config = parse(c.text);
    EXPECT_EQ(values_t{"1"}, config.find_param(c.key).values);
  }
}

TEST(config_parser_test, syntax_errors_name_the_physical_line) {
  struct case_t {
    const char* text;
    const char* error;
  };
  const case_t cases[] = {
      {"[S]\nname value", "Parse error at line 2: No '=' sign found"},
      {"[S]\n= value", "Parse error at line 2: Parameter name empty"},
      {"[]", "Parse error at line 1: No '=' sign found"},
      {"[Agent] x", "Parse error at line 1: No '=' sign found"},
      {"a=1\r\nb=2\r\nbroken\r\n", "Parse error at line 3: No '=' sign found"},
      {"a=1\rb=2\rbroken", "Parse error at line 3: No '=' sign found"},
      {"a=1\r\n\r\n# c\r\nbroken", "Parse error at line 4: No '=' sign found"},
      {"a=x\\\r\ny\r\nbroken", "Parse error at line 3: No '=' sign found"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error, parse_failure(c.text));
  }
}

TEST(config_parser_test, continuation_works_with_crlf_and_lone_cr) {
  for (const char* end : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(end)));
    const config_t config = parse(std::string("[S]") + end + "Name = a\\" + end + "b" + end + "Next = c" + end);
    EXPECT_EQ(values_t{"ab"}, config.find_param("S/Name").values);
    EXPECT_EQ(values_t{"c"}, config.find_param("S/Next").values);
  }
}

TEST(config_parser_test, repeated_key_collects_values_and_keeps_letter_case) {
  const config_t config = parse("[Agent]\nPidFile = a\npidfile = b\n");
  // Found by a third spelling, while the entry keeps the first one it was given.
  EXPECT_EQ((values_t{"a", "b"}), config.find_param("AGENT/PIDFILE").values);
  EXPECT_EQ("Agent/PidFile",
            std::string(config.entries().begin()->first.data(), config.entries().begin()->first.size()));
}

TEST(config_parser_test, empty_and_comment_only_files_give_no_entries) {
  EXPECT_TRUE(parse("").entries().empty());
  EXPECT_TRUE(parse("# only\n  ; comments\n\n\t\n").entries().empty());
}

TEST(config_parser_test, unreadable_file_reports_the_path) {
  config_t config;
  try {
    parse_config_file(config, "/nonexistent/agent.conf");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Failed to read file /nonexistent/agent.conf", e.what());
  }
}

TEST(config_parser_test, strip_comment_and_trim_ignores_quotes) {
  // The cut at # happens inside the quotes, which leaves the opening quote unpaired.
  EXPECT_EQ("a = \"x", strip_comment_and_trim("  a = \"x#y\"  "));
  EXPECT_EQ("", strip_comment_and_trim(" \t; all"));
}

}  // namespace
