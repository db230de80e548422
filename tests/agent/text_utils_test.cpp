/*
 * Checks the agent's text helpers against tables of input and expected result, and its directory
 * listing against real files. The table tests loop over their rows and put the input in a
 * SCOPED_TRACE, because a failed check inside the loop would otherwise not name its row. The mask
 * tests go from the expression a mask becomes, through what it matches, to how fast a long text is
 * answered. The listing tests share a fixture that fills a temporary directory anew for each of
 * them.
 */
#include "agent/text_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "tests/support/temp_dir.h"

using test_support_n::temp_dir_t;

namespace {

TEST(address_host, takes_the_text_after_the_first_at_sign) {
  struct case_t {
    std::string address;
    std::string host;
    bool local;
  };
  // Without an '@' the host is "local", so a socket path and the empty text both count as local.
  // "inet:2193@" does have one, which gives an empty host that is not local. The comparison with
  // "local" is exact, so "Local" is a remote host.
  const case_t cases[] = {
      {"inet:2193@host1", "host1", false},
      {"local:/var/x", "local", true},
      {"a@b@c", "b@c", false},
      {"inet:2193@", "", false},
      {"inet:2193@local", "local", true},
      {"inet:2193@Local", "Local", false},
      {"", "local", true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(c.host, address_host(c.address));
    EXPECT_EQ(c.local, is_local_address(c.address));
  }
  EXPECT_TRUE(is_local("local"));
  EXPECT_FALSE(is_local("Local"));
  EXPECT_FALSE(is_local("local "));
}

TEST(unquote, strips_one_pair_of_equal_quotes) {
  struct case_t {
    std::string text;
    std::string expected;
  };
  // A pair goes only when something stands between the quotes: three double quotes leave one,
  // while two quotes alone stay as they are. Mixed quotes are no pair, and nested ones lose just
  // the outer pair.
  const case_t cases[] = {
      {"\"abc\"", "abc"},
      {"'a'", "a"},
      {"\"\"\"", "\""},
      {"\"\"", "\"\""},
      {"''", "''"},
      {"'a\"", "'a\""},
      {"\"a", "\"a"},
      {"a\"", "a\""},
      {"abc", "abc"},
      {"\"'a'\"", "'a'"},
      {"", ""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    // unquote edits its argument in place, so the const row is copied first.
    std::string text = c.text;
    unquote(text);
    EXPECT_EQ(c.expected, text);
  }
}

TEST(escape_special_chars, puts_a_backslash_before_each_shell_character) {
  struct case_t {
    std::string text;
    std::string expected;
  };
  // The row with a zero byte gives its length explicitly, since a plain literal would end at that
  // byte and test only "a".
  const case_t cases[] = {
      {"a b&c", "a\\ b\\&c"},
      {"plain-text_1.2/x", "plain-text_1.2/x"},
      {"\\", "\\\\"},
      {"*?!;<>'\"", "\\*\\?\\!\\;\\<\\>\\'\\\""},
      {"$(x)|y", "$(x)|y"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, escape_special_chars(c.text));
  }
}

TEST(mask_to_regex, escapes_the_expression_characters_and_expands_the_wildcards) {
  struct case_t {
    std::string mask;
    std::string expected;
  };
  // '*' becomes ".*" and '?' becomes ".", between anchors that force a match of the whole text.
  // The closing ']' and '}' stay bare: with their openers escaped they are ordinary characters. An
  // empty mask gives "^$", which matches only empty text.
  const case_t cases[] = {
      {"*.vdb", "^.*\\.vdb$"},
      {"a?b", "^a.b$"},
      {"x[1].c", "^x\\[1]\\.c$"},
      {"a b(c){d}+e|f^g$h\\i", "^a\\ b\\(c\\)\\{d}\\+e\\|f\\^g\\$h\\\\i$"},
      {"", "^$"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(c.expected, mask_to_regex(c.mask));
  }
}

TEST(match_mask, matches_the_whole_text_ignoring_case) {
  struct case_t {
    std::string text;
    std::string mask;
    bool matches;
  };
  // '*' also runs across '/', and may stand for nothing. "abcbcd" against "a*bcd" needs a second
  // try: the first "bc" is followed by 'b', so the star has to grow to "bc" before the final "bcd"
  // fits.
  const case_t cases[] = {
      {"BASE32.VDB", "*.vdb", true},
      {"a.vdb.bak", "*.vdb", false},
      {"xvdb", "*.vdb", false},
      {"dir/sub/a.vdb", "*.vdb", true},
      {"a.vdb", "?.vdb", true},
      {"ab.vdb", "?.vdb", false},
      {"x[1].c", "x[1].c", true},
      {"x1.c", "x[1].c", false},
      {"a+b", "a+b", true},
      {"aab", "a+b", false},
      {"", "*", true},
      {"", "", true},
      {"a", "", false},
      {"", "?", false},
      {"abcbcd", "a*bcd", true},
      {"abcbce", "a*bcd", false},
      {"mailRules_rule", "*_RULE", true},
      {"x}y]z", "x}?]*", true},
      {"x}y]z", "x]*", false},
      {"ab", "a**b", true},
      {"Daemon/LogLevel", "/daemon/log*", false},
      {"/Daemon/LogLevel", "/daemon/log*", true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text + " ~ " + c.mask);
    EXPECT_EQ(c.matches, match_mask(c.text, c.mask));
  }
}

// A long section name against a mask with several '*'s: answered at once, without an exception.
TEST(match_mask, many_stars_against_a_long_text_answer_quickly_and_never_throw) {
  // A matcher that tries every way to share out the text among the stars needs time that grows by
  // a power with each star, which 100000 letters make plain.
  const std::string long_text(100000, 'a');
  struct case_t {
    std::string text;
    std::string mask;
    bool matches;
  };
  const case_t cases[] = {
      {long_text, "*a*a*c", false},
      {long_text, "*a*a*a", true},
      {long_text + "c", "*a*a*c", true},
      {long_text, "*?*?*?*?*b", false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.mask);
    const auto begin = std::chrono::steady_clock::now();
    // Starts as the wrong answer, so a call that throws cannot pass the comparison below by
    // chance.
    bool matched = !c.matches;
    EXPECT_NO_THROW(matched = match_mask(c.text, c.mask));
    EXPECT_EQ(c.matches, matched);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
  }
}

// One directory with an entry for each listing rule: plain files, a link to a file, a dangling
// link and a directory. "B.VDB" and "b.vdb" differ only in case, so the fixture needs a file
// system that tells them apart; elsewhere the mkdir fails.
class listing_test : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"a.vdb", "B.VDB", "a1", "base.vdb.bak"}) std::ofstream(dir_ + "/" + file) << "x";
    ASSERT_EQ(0, symlink((dir_ + "/a.vdb").c_str(), (dir_ + "/c.vdb").c_str()));
    ASSERT_EQ(0, symlink((dir_ + "/gone").c_str(), (dir_ + "/broken.vdb").c_str()));
    ASSERT_EQ(0, mkdir((dir_ + "/b.vdb").c_str(), 0755));
  }
  // Must stay ahead of dir_: members are initialized in the order of declaration, and dir_ copies
  // the path from here.
  temp_dir_t temp_;
  const std::string dir_ = temp_.path();
};

TEST_F(listing_test, lists_regular_files_whose_name_matches) {
  std::set<std::string> out;
  list_dir_by_mask(dir_, "*.vdb", out);
  // The link c.vdb counts because it leads to a regular file; the dangling link and the directory
  // b.vdb match the mask but are left out. B.VDB is absent too: case matters here, unlike in
  // match_mask.
  EXPECT_EQ((std::set<std::string>{dir_ + "/a.vdb", dir_ + "/c.vdb"}), out);

  std::set<std::string> from_slashed;
  list_dir_by_mask(dir_ + "/", "*.vdb", from_slashed);
  EXPECT_EQ(out, from_slashed) << "a directory ending in '/' gets no second one";

  std::set<std::string> by_prefix;
  list_dir_by_mask(dir_, "a*", by_prefix);
  EXPECT_EQ((std::set<std::string>{dir_ + "/a.vdb", dir_ + "/a1"}), by_prefix)
      << "a mask not beginning with '*' must match the name, not the directory in front of it";
}

TEST_F(listing_test, missing_directory_raises_and_keeps_what_was_listed) {
  // Starts with an entry so that a listing which cleared the set before failing would show.
  std::set<std::string> out{"kept"};
  EXPECT_THROW(list_dir_by_mask(dir_ + "/missing", "*", out), std::runtime_error);
  EXPECT_EQ(std::set<std::string>{"kept"}, out);
}

TEST_F(listing_test, glob_files_splits_at_the_last_slash) {
  std::set<std::string> out;
  glob_files(dir_ + "/*.vdb", out);
  EXPECT_EQ((std::set<std::string>{dir_ + "/a.vdb", dir_ + "/c.vdb"}), out);

  std::set<std::string> prefixed;
  glob_files(dir_ + "/a?vdb", prefixed);
  EXPECT_EQ((std::set<std::string>{dir_ + "/a.vdb"}), prefixed);

  // A pattern without a slash lists the working directory, which belongs to the whole process. It
  // is put back before the result is checked, since dir_ is removed with the fixture and later
  // tests would otherwise run from a deleted directory.
  char previous[4096];
  ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
  ASSERT_EQ(0, chdir(dir_.c_str()));
  std::set<std::string> here;
  glob_files("*.vdb", here);
  ASSERT_EQ(0, chdir(previous));
  EXPECT_EQ((std::set<std::string>{"./a.vdb", "./c.vdb"}), here);
}

// The split leaves an empty directory text here, which must not be taken for a missing directory.
TEST(glob_files, pattern_in_the_root_directory_lists_the_root) {
  std::set<std::string> out;
  EXPECT_NO_THROW(glob_files("/*", out));
  // What the root holds differs between machines, so the expected set is listed rather than
  // written out.
  std::set<std::string> root;
  list_dir_by_mask("/", "*", root);
  EXPECT_EQ(root, out);
}

TEST(uuid_string, gives_fresh_36_character_uuids) {
  std::string first = uuid_string();
  std::string second = uuid_string();
  EXPECT_EQ(36u, first.size());
  EXPECT_EQ(36u, second.size());
  EXPECT_NE(first, second);
}

TEST(unix_time_text, is_the_current_time_in_decimal) {
  // Two clock readings bracket the call, so a second that ticks over in between does no harm: 99
  // before, 100 shown and 100 after still passes.
  long long before = static_cast<long long>(time(nullptr));
  long long shown = std::stoll(unix_time_text());
  long long after = static_cast<long long>(time(nullptr));
  EXPECT_LE(before, shown);
  EXPECT_LE(shown, after);
}

}  // namespace
