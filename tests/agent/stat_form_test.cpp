/*
 * Checks the text of a statistics report sent as a form: how form_encode escapes a value and how
 * stat_request_body joins id, total, list and scanned. Some tests compare the exact text; others
 * take it apart again with form_fields and then form_decode, which share no code with the encoder.
 * That order matters: the body is split at its raw separators first and each value decoded
 * afterwards, so an escaped separator stays inside its field.
 */
#include "agent/stat_form.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Returns -1 for a character that is no hex digit, which lets form_decode leave a "%" without two
// digits as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// What an ordinary form decoder makes of one field's text: "+" is a blank, "%" and two hex digits a byte.
std::string form_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // For "%E9" this is 14 * 16 + 9 = 233, the byte 0xE9.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Steps over the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The body split at "&" into its fields, each split at its first "=".
std::vector<std::pair<std::string, std::string>> form_fields(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t begin = 0;
  // The loop ends after the last field, not at an empty rest: an empty body gives one field with
  // empty name and text, and a trailing "&" adds such a field.
  for (;;) {
    const size_t end = body.find('&', begin);
    const std::string field = body.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const size_t equals = field.find('=');
    // Without "=" the position is npos, and substr then takes the whole field as the name.
    fields.emplace_back(field.substr(0, equals), equals == std::string::npos ? "" : field.substr(equals + 1));
    if (end == std::string::npos) return fields;
    begin = end + 1;
  }
}

TEST(stat_form, form_encode_escapes_controls_high_bytes_and_the_form_syntax_only) {
  struct case_t {
    std::string text;
    std::string expected;
  };
  // The text that begins with a NUL is built with its length, 3, since a plain literal would end
  // at that first byte.
  const case_t cases[] = {
      {"a&b=c+d%", "a%26b%3Dc%2Bd%25"},
      {std::string("\x00\x1F\x20", 3), "%00%1F%20"},
      {"\x7F\x80\xE9\xFF", "%7F%80%E9%FF"},
      {"!~", "!~"},
      {"W32,Worm/a?b:c;d@e#f$g'h(i)j*k", "W32,Worm/a?b:c;d@e#f$g'h(i)j*k"},
      {"Test.Virus-1_x", "Test.Virus-1_x"},
      {"", ""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.expected);
    // The text already in out shows that form_encode appends and keeps what is there.
    std::string out = "x=";
    form_encode(out, c.text);
    EXPECT_EQ("x=" + c.expected, out);
  }
}

TEST(stat_form, every_byte_survives_a_form_decoder_inside_one_field) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string encoded;
  form_encode(encoded, all);
  // An "&" left unescaped among the encoded bytes would make more than two fields here.
  const auto fields = form_fields("id=" + encoded + "&total=0");
  ASSERT_EQ(2u, fields.size());
  EXPECT_EQ("id", fields[0].first);
  EXPECT_EQ(all, form_decode(fields[0].second));
  // The decoder above takes lower case digits as well, so the round trip alone would not show that
  // the escapes are written in upper case.
  for (size_t i = encoded.find('%'); i != std::string::npos; i = encoded.find('%', i + 1)) {
    SCOPED_TRACE(i);
    // Ends the test before the indexes below could run past the text.
    ASSERT_LT(i + 2, encoded.size());
    EXPECT_NE(std::string::npos, std::string("0123456789ABCDEF").find(encoded[i + 1]));
    EXPECT_NE(std::string::npos, std::string("0123456789ABCDEF").find(encoded[i + 2]));
  }
}

// The total is the sum of the counts and of unlisted, kept in 32 bits: 4 + 5 gives 9, and
// 4294967295 + 2 wraps to 1.
TEST(stat_form, body_lists_names_in_byte_order_with_their_counts_and_the_sums) {
  struct case_t {
    const char* name;
    infection_counts_t counts;
    uint32_t scanned;
    std::string id;
    std::string expected;
    uint32_t unlisted = 0;  // infections whose names were not kept
  };
  const case_t cases[] = {
      {"the usual report", {{"Test.Virus", 2}, {"Other Name", 1}}, 57, "abc",
       "id=abc&total=3&list=Other%20Name,1,Test.Virus,2&scanned=57"},
      {"infections without scanned objects", {{"EICAR", 4}}, 0, "abc", "id=abc&total=4&list=EICAR,4&scanned=0"},
      {"scanned objects only", {}, 12, "abc", "id=abc&total=0&list=&scanned=12"},
      {"upper case sorts before lower, high bytes last",
       {{"b", 1}, {"\xC3\xA9", 1}, {"B", 1}},
       1,
       "abc",
       "id=abc&total=3&list=B,1,b,1,%C3%A9,1&scanned=1"},
      {"names and id with form syntax", {{"a&b=c+d%", 1}}, 1, "host one&x=1",
       "id=host%20one%26x%3D1&total=1&list=a%26b%3Dc%2Bd%25,1&scanned=1"},
      {"a comma inside a name stays literal", {{"W32,Worm", 1}}, 0, "abc", "id=abc&total=1&list=W32,Worm,1&scanned=0"},
      {"the total wraps at 2^32", {{"a", 4294967295u}, {"b", 2}}, 4294967295u, "abc",
       "id=abc&total=1&list=a,4294967295,b,2&scanned=4294967295"},
      {"infections whose names were not kept count in the total only", {{"EICAR", 4}}, 3, "abc",
       "id=abc&total=9&list=EICAR,4&scanned=3", 5},
      {"only such infections", {}, 0, "abc", "id=abc&total=5&list=&scanned=0", 5},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, stat_request_body(c.counts, c.unlisted, c.scanned, c.id));
  }
}

TEST(stat_form, a_decoded_body_gives_back_the_id_and_the_names) {
  const std::string id = "st\xE9tion 7&x=y+z%";
  // The second name holds all the characters that the form syntax uses, so it comes back whole
  // only if it was escaped before the body was joined.
  const infection_counts_t counts = {{"Other Name", 1}, {"odd&name=1+2%", 3}};
  const auto fields = form_fields(stat_request_body(counts, 0, 9, id));
  ASSERT_EQ(4u, fields.size());
  EXPECT_EQ("id", fields[0].first);
  EXPECT_EQ(id, form_decode(fields[0].second));
  EXPECT_EQ("list", fields[2].first);
  EXPECT_EQ("Other Name,1,odd&name=1+2%,3", form_decode(fields[2].second));
  EXPECT_EQ(std::make_pair(std::string("scanned"), std::string("9")), fields[3]);
}

}  // namespace
