/*
 * Tests how the local code page is found from the locale variables and how text is converted
 * between UTF-8, UCS-2 and that code page. Detection runs in this process, after each table row
 * has set the variables. Conversions with a chosen code page need another start environment, so
 * run_child launches this binary again with a single codepage_child test selected, and
 * expect_child_passed judges the printed result.
 */
#include "kern/codepage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kern/thread.h"

namespace {

// saved_ and the rows of case_t::values are indexed in step with this array, so a change of order
// here must be repeated in the rows.
const char* const locale_variables[] = {"LC_MESSAGES", "LC_ALL", "LANG", "LC_COLLATE", "LC_CTYPE"};

// Restores the locale variables that a test changes.
class locale_env_test : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : locale_variables) {
      const char* value = getenv(name);
      // The flag keeps an unset variable apart from one set to the empty text, so TearDown can put
      // back either state.
      saved_.push_back(value ? std::make_pair(true, std::string(value)) : std::make_pair(false, std::string()));
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) set(locale_variables[i], saved_[i].first ? saved_[i].second.c_str() : nullptr);
  }
  static void set(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }

 private:
  std::vector<std::pair<bool, std::string>> saved_;
};

TEST_F(locale_env_test, code_page_comes_from_the_first_telling_locale_variable) {
  struct case_t {
    const char* values[5];  // LC_MESSAGES, LC_ALL, LANG, LC_COLLATE, LC_CTYPE; null is unset
    const char* expected;
  };
  // The name is what follows the first dot, so "a.b.c" gives "b.c", and a value without a dot,
  // such as "fr_FR", is taken whole. A "C" lets the search go on to later variables, while "POSIX"
  // in LC_MESSAGES ends it with C99 even though LANG names KOI8-R.
  const case_t cases[] = {
      {{nullptr, nullptr, nullptr, nullptr, nullptr}, "C99"},
      {{"C", "C", "C", "C", "C"}, "C99"},
      {{nullptr, nullptr, "ru_RU.KOI8-R", nullptr, nullptr}, "KOI8-R"},
      {{"POSIX", nullptr, "ru_RU.KOI8-R", nullptr, nullptr}, "C99"},
      {{"C", nullptr, "fr_FR", nullptr, nullptr}, "fr_FR"},
      {{"en_US.UTF-8", "ru_RU.KOI8-R", nullptr, nullptr, nullptr}, "UTF-8"},
      {{"", "de_DE.ISO-8859-1", "ru_RU.KOI8-R", nullptr, nullptr}, "ISO-8859-1"},
      {{nullptr, "C", "ru_RU.KOI8-R", nullptr, nullptr}, "KOI8-R"},
      // LC_ALL is read only in place of an unset or empty LC_MESSAGES, not behind a "C" one.
      {{"C", "ru_RU.KOI8-R", nullptr, nullptr, nullptr}, "C99"},
      {{nullptr, nullptr, "", "pl_PL.ISO-8859-2", "ja_JP.eucJP"}, "ISO-8859-2"},
      {{nullptr, nullptr, nullptr, "C", "ja_JP.eucJP"}, "eucJP"},
      {{nullptr, nullptr, nullptr, nullptr, ""}, "C99"},
      {{nullptr, nullptr, nullptr, nullptr, "POSIX"}, "C99"},
      {{nullptr, nullptr, "en_US.UTF-8@euro", nullptr, nullptr}, "UTF-8@euro"},
      {{nullptr, nullptr, "a.b.c", nullptr, nullptr}, "b.c"},
  };
  for (const case_t& c : cases) {
    std::string trace;
    // Each row sets or unsets all five variables, so nothing remains from the row before or from
    // the environment of the test run.
    for (size_t i = 0; i < 5; ++i) {
      set(locale_variables[i], c.values[i]);
      trace += std::string(locale_variables[i]) + "=" + (c.values[i] ? c.values[i] : "(unset)") + " ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(c.expected, detect_local_codepage());
  }
}

TEST(is_valid_utf8, accepts_whole_sequences_only) {
  struct case_t {
    std::string text;
    bool valid;
  };
  // Byte c3 opens a two-byte character, but 28 cannot continue it. The bytes e2 82 are the first
  // two of three, and ff does not occur in UTF-8 at all.
  const case_t cases[] = {
      {"", true},
      {"plain ascii", true},
      {"h\xc3\xa9llo \xe2\x82\xac", true},
      {"\xc3\x28", false},
      {"ends inside \xe2\x82", false},
      {"\xff", false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.valid, is_valid_utf8(c.text));
  }
}

// One bad spot turns the whole text to the fallback, with a question mark for each non-ASCII byte.
// So c3 a9 c3 gives three marks, although its first two bytes are a valid character, and a
// four-byte character gives four.
TEST(utf8_to_ucs2, converts_or_replaces_every_non_ascii_byte) {
  struct case_t {
    const char* what;
    std::string in;
    std::u16string expected;
  };
  const case_t cases[] = {
      {"empty", "", u""},
      {"ascii", "Ab1", u"Ab1"},
      {"two and three byte characters", "\xc3\xa9\xe2\x82\xac", u"\u00e9\u20ac"},
      {"invalid byte: fallback", "a\xc3\x28", u"a?("},
      {"truncated sequence: fallback", "\xc3\xa9\xc3", u"???"},
      {"outside UCS-2: fallback", "x\xf0\x9f\x98\x80", u"x????"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // The old content shows that the result replaces the string instead of being appended, also
    // when the input is empty.
    std::u16string out = u"old";
    utf8_to_ucs2(out, c.in.data(), c.in.size());
    EXPECT_EQ(c.expected, out);
  }
}

// The fallback counts 16-bit units here: the lone surrogate d800 and the valid e9 after it give
// one question mark each, while the ASCII letter stays.
TEST(ucs2_to_utf8, converts_or_replaces_every_non_ascii_unit) {
  struct case_t {
    const char* what;
    std::u16string in;
    std::string expected;
  };
  const case_t cases[] = {
      {"empty", u"", ""},
      {"ascii", u"Ab1", "Ab1"},
      {"non-ascii", u"\u00e9\u044f\u20ac", "\xc3\xa9\xd1\x8f\xe2\x82\xac"},
      {"lone surrogate: fallback", std::u16string(u"a") + char16_t(0xd800) + u"\u00e9", "a??"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "old";
    ucs2_to_utf8(out, c.in.data(), c.in.size());
    EXPECT_EQ(c.expected, out);
  }
}

TEST(local_conversions, empty_text_stays_empty) {
  std::string out = "old";
  utf8_to_local(out, "");
  EXPECT_EQ("", out);
  out = "old";
  local_to_utf8(out, "");
  EXPECT_EQ("", out);
}

// The local code page is fixed before main, so the conversions are tested in a fresh run of this binary with the
// locale variables set. The child tests below do nothing unless this variable names them.
const char* const child_switch = "QUELT_CODEPAGE_CHILD";

// An unset variable counts as not being in the child, and a child started for one test does not
// enable the other.
bool in_child(const char* name) {
  const char* value = getenv(child_switch);
  return value && strcmp(value, name) == 0;
}

// Output of the child run of one child test; the parent checks that it really ran and passed.
std::string run_child(const char* name, const std::string& environment) {
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "cannot find this test binary";
  // readlink writes no terminator, which is why the call above leaves one byte of the buffer free.
  self[length] = '\0';
  // With env -i the child inherits nothing, so the locale of the calling shell cannot influence
  // it. The environment text goes to the shell unquoted and may hold several assignments separated
  // by spaces.
  std::string command = "env -i " + environment + " " + child_switch + "=" + name;
  // These would be lost through env -i, so the ones that are set are passed on by hand, quoted to
  // keep each value one word.
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "PATH"})
    if (const char* value = getenv(pass)) command += std::string(" ") + pass + "='" + value + "'";
  command += std::string(" '") + self + "' --gtest_filter=codepage_child." + name + " 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    // pclose gives the raw wait status, so exit code 1 prints as 256 and only a clean exit prints
    // as 0.
    output += "\nexit status " + std::to_string(pclose(pipe));
  }
  // If popen fails, the output stays empty and the check for the PASSED line fails in the parent.
  return output;
}

// A skipped test also ends with status 0, so the status alone would not prove that the child ran
// the test body.
void expect_child_passed(const std::string& output) {
  EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test.")) << output;
  EXPECT_EQ(std::string::npos, output.find("SKIPPED")) << output;
  EXPECT_NE(std::string::npos, output.find("exit status 0")) << output;
}

TEST(local_conversions, koi8r_locale_converts_both_ways) {
  expect_child_passed(run_child("koi8r", "LANG=ru_RU.KOI8-R"));
}

TEST(local_conversions, unknown_code_page_leaves_texts_unchanged) {
  // LC_MESSAGES is looked at before LANG, so the child gets the unknown code page although LANG
  // names a known one.
  expect_child_passed(run_child("unknown", "LC_MESSAGES=xx_XX.NO-SUCH-CODESET LANG=ru_RU.KOI8-R"));
}

TEST(codepage_child, koi8r) {
  if (!in_child("koi8r")) GTEST_SKIP() << "runs only in the child started by local_conversions";
  // An assertion, since the byte comparisons below mean nothing under another code page.
  ASSERT_EQ("KOI8-R", local_codepage());
  const std::string utf8 = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 1";
  const std::string koi8r = "\xf0\xd2\xc9\xd7\xc5\xd4 1";
  std::string out;
  utf8_to_local(out, utf8);
  EXPECT_EQ(koi8r, out);
  local_to_utf8(out, koi8r);
  EXPECT_EQ(utf8, out);
  utf8_to_local(out, "broken \xc3\x28");
  EXPECT_EQ("broken \xc3\x28", out) << "a text that cannot be converted comes back unchanged";

  // Another thread opens converters of its own and gives them back before it ends.
  std::string from_thread;
  std::thread([&] {
    utf8_to_local(from_thread, utf8);
    kern_n::runnable_t::cleanup_tls();
  }).join();
  EXPECT_EQ(koi8r, from_thread);
}

TEST(codepage_child, unknown) {
  if (!in_child("unknown")) GTEST_SKIP() << "runs only in the child started by local_conversions";
  ASSERT_EQ("NO-SUCH-CODESET", local_codepage());
  // The text mixes valid UTF-8 with the bytes f0 d2, which are not, and must come back byte for
  // byte in both directions.
  const std::string text = "\xd0\x9f\xd1\x80 \xf0\xd2";
  std::string out;
  utf8_to_local(out, text);
  EXPECT_EQ(text, out);
  local_to_utf8(out, text);
  EXPECT_EQ(text, out);
}

}  // namespace
