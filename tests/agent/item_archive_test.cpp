/*
 * Decodes hand-written archive texts with decode_item and checks either the value read or the
 * message of the exception. Failing texts go through decode_error, which turns one decode into a
 * string so that the cases fit in tables; readable ones call decode_item directly. The texts build
 * on one shared header except where the header itself is under test.
 */
#include "agent/item_archive.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "agent/app_config.h"

namespace {

// The 22 is the length of the signature after it, and the 18 is the library version.
const std::string header = "22 serialization::archive 18 ";

template <class T>
std::string decode_error(const std::string& text) {
  try {
    T value;
    decode_item(text, value);
  } catch (const std::exception& e) {
    return e.what();
  }
  // Empty stands for "nothing was thrown", which the malformed cases rely on.
  return "";
}

// The plain text archive would resize or reserve to the announced count first; under the sanitizers that alone
// aborts the test.
TEST(item_archive, announced_lengths_past_the_end_are_damage_not_allocations) {
  struct case_t {
    const char* name;
    std::function<std::string(const std::string&)> decode;
    std::string text;
    std::string error;
  };
  // For strings the bytes left are counted after the separator: "3 ab" leaves 2. The
  // configuration's count leaves 15 because the space after it is still unread.
  const case_t cases[] = {
      {"header length alone", decode_error<std::string>, "6666666666",
       "Damaged item: a length of 6666666666 with 0 bytes left"},
      {"string", decode_error<std::string>, header + "6666666666 ab\n",
       "Damaged item: a length of 6666666666 with 3 bytes left"},
      {"string one byte short", decode_error<std::string>, header + "3 ab", "Damaged item: a length of 3 with 2 bytes left"},
      {"password of the pair", decode_error<std::pair<std::string, std::string>>,
       header + "0 0 9 station-7 4000000000 x\n", "Damaged item: a length of 4000000000 with 2 bytes left"},
      {"configuration count", decode_error<app_config_t>, header + "0 0 0 0 4000000000 0 0 0 1 A 1 B\n",
       "Damaged item: a length of 4000000000 with 15 bytes left"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, c.decode(c.text));
  }
}

TEST(item_archive, malformed_texts_raise_archive_errors) {
  struct case_t {
    const char* name;
    std::string text;
  };
  // The 5 is a well-formed number, so in the signature and version cases it is the header that has
  // to be refused.
  const case_t cases[] = {
      {"empty", ""},
      {"other signature", "22 serialization::archivX 18 5 hello\n"},
      {"newer library version", "22 serialization::archive 99 5 hello\n"},
      {"not a number", header + "x\n"},
      {"missing value", header},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE("", decode_error<unsigned long long>(c.text));
  }
}

TEST(item_archive, texts_of_the_plain_archive_read_back) {
  std::string text;
  decode_item(header + "5 hello\n", text);
  EXPECT_EQ("hello", text);
  // The variable still holds "hello" here, so a zero length has to empty it.
  decode_item(header + "0\n", text);
  EXPECT_EQ("", text);
  std::pair<std::string, std::string> pair;
  decode_item(header + "0 0 9 station-7 6 secret\n", pair);
  EXPECT_EQ("station-7", pair.first);
  EXPECT_EQ("secret", pair.second);
  unsigned long long number = 0;
  decode_item("22 serialization::archive 17 6623804159900000000\n", number);
  EXPECT_EQ(6623804159900000000ull, number) << "an older library version stays readable";
}

}  // namespace
