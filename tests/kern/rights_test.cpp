#include "kern/rights.h"

#include <gtest/gtest.h>

#include "file_layer_support.h"

using file_layer_test::scoped_capture_t;

namespace {

typedef std::map<d_uint64_t, d_uint64_t> entries_t;

TEST(rights_t, load_reads_the_text_form) {
  struct case_t {
    std::string text;
    entries_t entries;
  };
  const case_t cases[] = {
      {"0", {}},
      {"2 5 1 47 0", {{5, 1}, {47, 0}}},
      {"2 5 1 47 0 ", {{5, 1}, {47, 0}}},
      {"1 18446744073709551615 18446744073709551615", {{18446744073709551615ull, 18446744073709551615ull}}},
      {"1 7 1.5", {{7, 1}}},
      {"1 7 1e3", {{7, 1000}}},
      {"1 %37 1", {{7, 1}}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    rights_t rights;
    rights.load(c.text);
    EXPECT_EQ(c.entries, static_cast<const entries_t&>(rights));
  }
}

TEST(rights_t, load_errors_keep_the_entries_read_before) {
  struct case_t {
    std::string text;
    std::string error;
    entries_t entries;
  };
  const case_t cases[] = {
      {"", "EOS before string detected", {}},
      {"2 5 1", "EOS before string detected", {{5, 1}}},
      {"2 5 1 47 0  ", "not at EOS after all", {{5, 1}, {47, 0}}},
      {"2 5 1 47 0 9", "not at EOS after all", {{5, 1}, {47, 0}}},
      {"4294967297 5 1", "EOS before string detected", {{5, 1}}},
      {"1  5 1", "empty quotted string", {}},
      {"1 5 -1", "cannot convert \"-1\" to number", {}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    rights_t rights;
    try {
      rights.load(c.text);
      ADD_FAILURE() << "no error";
    } catch (parse_exception_shell_t& e) {
      EXPECT_EQ(c.error, e.what());
    }
    EXPECT_EQ(c.entries, static_cast<const entries_t&>(rights));
  }
}

TEST(rights_t, a_bad_number_keeps_the_conversion_error_as_its_cause) {
  rights_t rights;
  try {
    rights.load("1 5 x");
    FAIL() << "no error";
  } catch (parse_exception_shell_t& e) {
    EXPECT_STREQ("cannot convert \"x\" to number", e.what());
    ASSERT_NE(nullptr, e.object());
    ASSERT_NE(nullptr, e.object()->cause());
    EXPECT_NE(nullptr, dynamic_cast<const number_format_exception*>(e.object()->cause()));
    EXPECT_NE(std::string::npos, e.full_what().find("cannot convert \"x\" to number because of "));
  }
}

TEST(rights_t, a_bad_escape_is_a_quoted_format_error) {
  rights_t rights;
  EXPECT_THROW(rights.load("1 5 %"), quoted_format_exception_shell_t);
}

TEST(rights_t, load_logs_the_count_and_every_right) {
  scoped_capture_t capture;
  rights_t rights;
  rights.load("2 5 1 47 0");
  std::vector<std::pair<int, std::string>> expected = {
      {11, "Serialized rights number is 2"},
      {11, "  right change_tervin_nt_par" + std::string(28 - 20, ' ') + " -> ON"},
      {11, "  right run_linux_scan" + std::string(28 - 14, ' ') + " -> OFF"},
  };
  EXPECT_EQ(expected, capture.lines());
}

TEST(rights_t, a_duplicate_right_warns_and_the_last_value_wins) {
  scoped_capture_t capture;
  rights_t rights;
  rights.load("2 5 1 5 0");
  EXPECT_EQ((entries_t{{5, 0}}), static_cast<const entries_t&>(rights));
  int warnings = 0;
  for (const auto& line : capture.lines()) {
    if (line.first != 2) continue;
    ++warnings;
    EXPECT_EQ("Something is wrong with DB because of duplicate right {5 -> 0}", line.second);
  }
  EXPECT_EQ(1, warnings);
}

TEST(rights_t, load_adds_to_the_set) {
  rights_t rights;
  rights.load("1 3 1");
  rights.load("1 4 0");
  EXPECT_EQ((entries_t{{3, 1}, {4, 0}}), static_cast<const entries_t&>(rights));
}

TEST(rights_t, store_and_binary_forms) {
  rights_t rights;
  rights.insert(47, 0);
  rights.insert(5, 1);
  std::string text = "prefix:";
  rights.store(text);
  EXPECT_EQ("prefix:2 5 1 47 0", text);
  std::string binary;
  rights.binary(binary);
  const unsigned char expected[] = {2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1,  0, 0, 0, 0, 0,
                                    0, 0, 0x2F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(expected), sizeof expected), binary);

  rights_t empty;
  std::string empty_text;
  empty.store(empty_text);
  EXPECT_EQ("0", empty_text);
  std::string empty_binary;
  empty.binary(empty_binary);
  EXPECT_EQ(std::string(4, '\0'), empty_binary);
}

TEST(rights_t, store_then_load_gives_the_same_set) {
  rights_t rights;
  rights.insert(1, 1);
  rights.insert(92, 0);
  rights.insert(18446744073709551615ull, 7);
  std::string text;
  rights.store(text);
  rights_t loaded;
  loaded.load(text);
  EXPECT_EQ(static_cast<const entries_t&>(rights), static_cast<const entries_t&>(loaded));
}

TEST(scu, token_writers_and_readers) {
  std::string text;
  scu::put_string(text, "a, b");
  text += ' ';
  scu::put_number(text, 42);
  text += ' ';
  scu::put_string(text, "");
  size_t position = 0;
  std::string token;
  scu::get_string(text, position, token);
  EXPECT_EQ("a, b", token);
  EXPECT_EQ(42u, scu::get_number(text, position));
  scu::get_string(text, position, token);
  EXPECT_EQ("", token);
  EXPECT_EQ(text.size(), position);
}

}  // namespace
