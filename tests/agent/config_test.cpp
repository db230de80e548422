/*
 * Covers the store of parameters and its typed getters: looking up and splitting values,
 * converting them to bool, number, tribool, string or URL, and wording the errors. The plain
 * getters throw on a bad value, while those ending in _or mostly fall back to a default and report
 * that through the warning handler. The fixture collects these warnings, so tests compare both the
 * result and the exact text. set() gives each value a source, which the messages then name.
 */
#include "agent/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A configuration whose warnings are collected, so a test sees exactly what the agent would log.
class config_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler holds a pointer to the fixture; that is sound because config is a member of it
    // and goes with it.
    config.set_warning_handler([this](const std::string& text) { warnings.push_back(text); });
  }

  void set(const std::string& key, const std::string& value, const std::string& source = "/etc/agent.conf") {
    config.set_param(key, source, value);
  }

  config_t config;
  std::vector<std::string> warnings;
};

TEST_F(config_fixture, lookup_ignores_letter_case_of_the_key) {
  set("Logging/Level", "debug");
  EXPECT_EQ(config.find_param("LOGGING/level").values, std::vector<std::string>{"debug"});
}

TEST_F(config_fixture, missing_key_throws_param_not_found_without_context) {
  try {
    config.find_param("Agent/Nope");
    FAIL() << "no exception";
  } catch (const config_t::param_not_found& e) {
    EXPECT_STREQ("Parameter not found: Agent/Nope", e.what());
  }
}

TEST_F(config_fixture, entry_without_values_is_a_logic_error) {
  // Written straight into the map, because set_param() stores at least one value even for an empty
  // text and so cannot produce this state.
  config.entries()[ci_string("A/b")].source = "src";
  EXPECT_THROW(config.find_param("A/b"), std::logic_error);
}

// Three commas make four values, blanks and the empty one included. Trimming is left to whoever
// calls it, so " b" keeps its blank.
TEST_F(config_fixture, set_param_splits_at_every_comma_without_trimming) {
  set("A/b", " a, b,,c");
  EXPECT_EQ(config.find_param("A/b").values, (std::vector<std::string>{" a", " b", "", "c"}));
  set("A/b", "");
  EXPECT_EQ(config.find_param("A/b").values, std::vector<std::string>{""});
}

// The prefix shrinks with what is known: source and key for a stored parameter, the key alone for
// one that is not stored, and nothing but the colon for an empty key.
TEST_F(config_fixture, error_text_names_source_and_key_when_known) {
  set("Server/Address", "x", "command line");
  EXPECT_EQ("in command line at parameter \"Server/Address\": bad", config.error_text("bad", "Server/Address"));
  EXPECT_EQ(" at parameter \"X/y\": bad", config.error_text("bad", "X/y"));
  EXPECT_EQ(": bad", config.error_text("bad", ""));
}

TEST_F(config_fixture, get_bool_accepts_only_the_boolean_words) {
  struct case_t {
    const char* text;
    bool valid;
    bool expected;
  };
  const case_t cases[] = {
      {"Yes", true, true},  {"TRUE", true, true},   {"y", true, true},    {"1", true, true},
      {"N", true, false},   {"False", true, false}, {"0", true, false},   {"no", true, false},
      {"on", false, false}, {"ye", false, false},   {"yess", false, false}, {" yes", false, false},
      {"01", false, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    set("A/flag", c.text);
    // Starts as the opposite of the expected value, so a getter that returns without writing is
    // caught.
    bool out = !c.expected;
    if (c.valid) {
      config.get_bool("A/flag", out);
      EXPECT_EQ(c.expected, out);
    } else {
      try {
        config.get_bool("A/flag", out);
        FAIL() << "no exception";
      } catch (const std::runtime_error& e) {
        // The message has no blank between from and the quote; the comparison is exact, so
        // changing that wording breaks this test and the warning tests below.
        EXPECT_EQ(std::string("in /etc/agent.conf at parameter \"A/flag\": Cannot construct boolean value from\"") +
                      c.text + "\"",
                  e.what());
      }
    }
  }
}

TEST_F(config_fixture, get_bool_or_warns_with_context_and_uses_the_default) {
  set("Agent/UseMonitor", "maybe");
  bool out = false;
  // A bool default is printed as a number, hence the (1) in the warning.
  config.get_bool_or("Agent/UseMonitor", out, true);
  EXPECT_TRUE(out);
  ASSERT_EQ(1u, warnings.size());
  EXPECT_EQ(
      "in /etc/agent.conf at parameter \"Agent/UseMonitor\": Cannot construct boolean value from\"maybe\". "
      "Default value (1) used.",
      warnings[0]);
}

TEST_F(config_fixture, get_string_or_refuses_several_values_and_obeys_quiet) {
  set("A/s", "a,b");
  std::string out;
  config.get_string_or("A/s", out, "x");
  EXPECT_EQ("x", out);
  ASSERT_EQ(1u, warnings.size());
  EXPECT_EQ("in /etc/agent.conf at parameter \"A/s\": Multiple values are not allowed. Default value (x) used.",
            warnings[0]);
  // The last argument silences the warning only: the default is still written, and the count stays
  // at the 1 from the call before.
  config.get_string_or("A/s", out, "y", true);
  EXPECT_EQ("y", out);
  EXPECT_EQ(1u, warnings.size());
}

TEST_F(config_fixture, missing_key_with_default_warns_without_in_prefix) {
  std::string out;
  // There is no entry whose source could be named, so the text starts with the reason itself.
  config.get_string_or("Logging/IPCLevel", out, "Alert");
  EXPECT_EQ("Alert", out);
  ASSERT_EQ(1u, warnings.size());
  EXPECT_EQ("Parameter not found: Logging/IPCLevel. Default value (Alert) used.", warnings[0]);
}

TEST_F(config_fixture, get_number_or_checks_bounds_and_conversion) {
  struct case_t {
    const char* text;
    uint32_t expected;
    const char* warning;  // null: none
  };
  // Both bounds, 1 and 3600, are allowed. 4294967296 is one more than uint32_t can hold and fails
  // in the conversion, as abc and -1 do; those texts carry no source or key, while the range
  // errors do.
  const case_t cases[] = {
      {"3600", 3600, nullptr},
      {"1", 1, nullptr},
      {"0", 5, "in /etc/agent.conf at parameter \"A/n\": Value \"0\" out of range. Default value (5) used."},
      {"3601", 5, "in /etc/agent.conf at parameter \"A/n\": Value \"3601\" out of range. Default value (5) used."},
      {"abc", 5,
       "bad lexical cast: source type value could not be interpreted as target. Default value (5) used."},
      {"4294967296", 5,
       "bad lexical cast: source type value could not be interpreted as target. Default value (5) used."},
      {"-1", 5, "bad lexical cast: source type value could not be interpreted as target. Default value (5) used."},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    warnings.clear();
    set("A/n", c.text);
    // Zero is the result of no row, so an out left untouched shows.
    uint32_t out = 0;
    config.get_number_or("A/n", out, 1, 3600, 5);
    EXPECT_EQ(c.expected, out);
    if (c.warning) {
      ASSERT_EQ(1u, warnings.size());
      EXPECT_EQ(c.warning, warnings[0]);
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// The words for a tribool are a set of their own: true is fine for get_bool() but refused here.
TEST_F(config_fixture, tribool_takes_yes_no_possible_only) {
  boost::tribool out;
  set("A/t", "Possible");
  config.get_tribool("A/t", out);
  EXPECT_TRUE(boost::indeterminate(out));
  set("A/t", "YES");
  config.get_tribool("A/t", out);
  EXPECT_TRUE(out == true);
  set("A/t", "true");
  EXPECT_THROW(config.get_tribool("A/t", out), std::runtime_error);
}

// The warning names the default as the file would spell it: "(0)" for POSSIBLE sent administrators looking for a
// value the key does not take.
TEST_F(config_fixture, a_bad_tribool_warns_with_the_default_spelt_as_a_value_of_the_key) {
  struct case_t {
    boost::tribool default_value;
    const char* spelt;
  };
  const case_t cases[] = {{boost::indeterminate, "POSSIBLE"}, {true, "YES"}, {false, "NO"}};
  set("A/t", "true");
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.spelt);
    warnings.clear();
    boost::tribool out;
    config.get_tribool_or("A/t", out, c.default_value);
    // Compares the stored values, because == between two tribools yields indeterminate when either
    // side is, and that would count as a failure for POSSIBLE.
    EXPECT_TRUE(out.value == c.default_value.value);
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ(std::string("in /etc/agent.conf at parameter \"A/t\": Cannot construct tribool value from\"true\". "
                          "Default value (") + c.spelt + ") used.",
              warnings[0]);
  }
}

TEST_F(config_fixture, get_url_or_splits_host_and_path) {
  struct case_t {
    const char* text;
    bool accepted;
    const char* host;
    const char* path;
  };
  // The scheme is optional, matched in any letter case and dropped. The host runs up to the first
  // slash and keeps its port; the path keeps its slash. An empty text is accepted and empties both
  // parts, while another scheme or an empty host is refused.
  const case_t cases[] = {
      {"statsrv:8080/post", true, "statsrv:8080", "/post"},
      {"http://h/x", true, "h", "/x"},
      {"HTTP://h", true, "h", ""},
      {"", true, "", ""},
      {"ftp://h", false, "", ""},
      {"http:///x", false, "", ""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    set("S/Url", c.text);
    // Prefilled so that the rows with an empty host or path prove that the strings are
    // overwritten.
    std::string host = "old";
    std::string path = "old";
    if (c.accepted) {
      config.get_url_or("S/Url", "d", host, path);
      EXPECT_EQ(c.host, host);
      EXPECT_EQ(c.path, path);
    } else {
      try {
        // A bad URL throws although a default is given: the default stands in for a missing key
        // only.
        config.get_url_or("S/Url", "d", host, path);
        FAIL() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string("cannot parse url \"") + c.text + "\" at parameter \"S/Url\"", e.what());
      }
    }
  }
  // Neither the accepted nor the refused rows may warn.
  EXPECT_TRUE(warnings.empty());
}

TEST_F(config_fixture, get_url_or_missing_key_takes_default_with_warning) {
  std::string host;
  std::string path;
  // The default goes through the same splitting as a stored value.
  config.get_url_or("S/Url", "http://d/p", host, path);
  EXPECT_EQ("d", host);
  EXPECT_EQ("/p", path);
  ASSERT_EQ(1u, warnings.size());
  EXPECT_EQ("Parameter not found: S/Url. Default value (http://d/p) used.", warnings[0]);
}

TEST(ci_char_traits_test, shorter_text_orders_first_and_case_is_ignored) {
  EXPECT_EQ(0, ci_string("Logging/Level").compare(ci_string("LOGGING/LEVEL")));
  // With letter case minded, a (97) would sort after A (65) and the result would be positive;
  // ignoring it, the first three characters are equal and the length decides.
  EXPECT_LT(ci_string("abc").compare(ci_string("ABCD")), 0);
  EXPECT_GT(ci_string("b").compare(ci_string("A")), 0);
}

}  // namespace
