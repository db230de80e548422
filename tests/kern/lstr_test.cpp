/*
 * Pins down lstr_t, a length and a pointer that view text owned elsewhere, from cutting and
 * trimming to comparing, searching, hashing and copying. Cuts return one piece and shrink the
 * slice they are called on, so the tests look at both the result and what remains. Most cuts take
 * a strict flag that decides whether a missing separator yields a null piece or the whole text.
 * Results are mostly compared through str(), and pointers are checked directly where an empty
 * slice's position matters.
 */
#include "kern/lstr.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Checks the pointer as well as the length, because an empty piece inside the text and the null
// slice both turn into "" through str().
bool is_null_slice(const lstr_t& s) { return s.length == 0 && s.data == nullptr; }

// A cut applied to a copy of `input`: the piece it returns and what the slice keeps.
struct cut_case_t {
  const char* name;
  const char* input;
  std::function<lstr_t(lstr_t&)> cut;
  const char* piece;  // nullptr: the strict not-found result {0, null}
  const char* rest;
};

// The constructor takes the length first, then the bytes. At namespace scope these sets can be
// used by the table's lambdas without a capture.
lstr_t comma_set(1, ",");
lstr_t blank_set(1, " ");

TEST(lstr_cut, every_cut_returns_the_piece_and_keeps_the_rest) {
  // In the r-variants the piece is the right-hand part and the slice keeps the left. "aaa" cut
  // from the back by "aa" matches at offset 1, leaving "a" and an empty piece. The any-variants
  // treat a run of set bytes as one separator, so "a, ,b" splits into "a" and "b". A run touching
  // the far end has nothing beyond it and counts as not found, yet it is still dropped: strict
  // split_any on "abc," returns null and keeps "abc".
  const cut_case_t cases[] = {
      {"split first field", "a,b,c", [](lstr_t& s) { return s.split(',', true); }, "a", "b,c"},
      {"split missing strict", "abc", [](lstr_t& s) { return s.split(',', true); }, nullptr, "abc"},
      {"split missing loose", "abc", [](lstr_t& s) { return s.split(',', false); }, "abc", ""},
      {"split sep at start", ",x", [](lstr_t& s) { return s.split(',', true); }, "", "x"},
      {"split sep at end", "abc,", [](lstr_t& s) { return s.split(',', true); }, "abc", ""},
      {"split empty loose", "", [](lstr_t& s) { return s.split(',', false); }, nullptr, ""},
      {"rsplit last field", "a.b.c", [](lstr_t& s) { return s.rsplit('.', true); }, "c", "a.b"},
      {"rsplit missing strict", "abc", [](lstr_t& s) { return s.rsplit('.', true); }, nullptr, "abc"},
      {"rsplit missing loose", "abc", [](lstr_t& s) { return s.rsplit('.', false); }, "abc", ""},
      {"rsplit sep at end", "ab.", [](lstr_t& s) { return s.rsplit('.', true); }, "", "ab"},
      {"rsplit sep at start", ".ab", [](lstr_t& s) { return s.rsplit('.', true); }, "ab", ""},
      {"rsplit empty loose", "", [](lstr_t& s) { return s.rsplit('.', false); }, nullptr, ""},
      {"split_by blank equals blank", "key = value", [](lstr_t& s) { return s.split_by(" = ", true); }, "key", "value"},
      {"split_by first of two", "a::b::c", [](lstr_t& s) { return s.split_by("::", true); }, "a", "b::c"},
      {"split_by case matters", "xaby", [](lstr_t& s) { return s.split_by("AB", true); }, nullptr, "xaby"},
      {"split_by missing loose", "abc", [](lstr_t& s) { return s.split_by("--", false); }, "abc", ""},
      {"split_by longer than text", "a", [](lstr_t& s) { return s.split_by("abc", true); }, nullptr, "a"},
      {"split_by empty strict", "", [](lstr_t& s) { return s.split_by("=", true); }, nullptr, ""},
      {"split_by empty loose", "", [](lstr_t& s) { return s.split_by("=", false); }, "", ""},
      {"isplit_by ignores case", "xaby", [](lstr_t& s) { return s.isplit_by("AB", true); }, "x", "y"},
      {"rsplit_by last of two", "a::b::c", [](lstr_t& s) { return s.rsplit_by("::", true); }, "c", "a::b"},
      {"rsplit_by overlapping", "aaa", [](lstr_t& s) { return s.rsplit_by("aa", true); }, "", "a"},
      {"rsplit_by at start", "::x", [](lstr_t& s) { return s.rsplit_by("::", true); }, "x", ""},
      {"rsplit_by missing loose", "abc", [](lstr_t& s) { return s.rsplit_by("::", false); }, "abc", ""},
      {"irsplit_by ignores case", "1Ab2aB3", [](lstr_t& s) { return s.irsplit_by("ab", true); }, "3", "1Ab2"},
      {"split_any passes the run", "a  b", [](lstr_t& s) { return s.split_any(blank_set, true); }, "a", "b"},
      {"split_any mixed set", "a, ,b", [](lstr_t& s) { return s.split_any(lstr_t(", "), true); }, "a", "b"},
      {"split_any run at end strict", "abc,", [](lstr_t& s) { return s.split_any(comma_set, true); }, nullptr, "abc"},
      {"split_any run at end loose", "abc,", [](lstr_t& s) { return s.split_any(comma_set, false); }, "abc", ""},
      {"split_any only members", ",,", [](lstr_t& s) { return s.split_any(comma_set, false); }, "", ""},
      {"split_any missing strict", "abc", [](lstr_t& s) { return s.split_any(comma_set, true); }, nullptr, "abc"},
      {"split_any empty", "", [](lstr_t& s) { return s.split_any(comma_set, false); }, nullptr, ""},
      {"rsplit_any passes the run", "a  b", [](lstr_t& s) { return s.rsplit_any(blank_set, true); }, "b", "a"},
      {"rsplit_any run at start strict", ",,abc", [](lstr_t& s) { return s.rsplit_any(comma_set, true); }, nullptr,
       "abc"},
      {"rsplit_any run at start loose", ",,abc", [](lstr_t& s) { return s.rsplit_any(comma_set, false); }, "abc", ""},
      {"rsplit_any missing loose", "abc", [](lstr_t& s) { return s.rsplit_any(comma_set, false); }, "abc", ""},
      {"rsplit_any missing strict", "abc", [](lstr_t& s) { return s.rsplit_any(comma_set, true); }, nullptr, "abc"},
      {"cut_head part", "abcdef", [](lstr_t& s) { return s.cut_head(2); }, "ab", "cdef"},
      {"cut_head beyond", "ab", [](lstr_t& s) { return s.cut_head(5); }, "ab", ""},
  };
  for (const cut_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // A new slice for each row, since the cut changes the slice it is given.
    lstr_t slice(c.input);
    const lstr_t piece = c.cut(slice);
    // A null piece needs its own check: comparing text would accept an empty, non-null piece as
    // well.
    if (c.piece == nullptr)
      EXPECT_TRUE(is_null_slice(piece)) << piece.str();
    else
      EXPECT_EQ(piece.str(), c.piece);
    // Checked after a failed cut too: a strict miss must keep the text, while a loose one uses it
    // up.
    EXPECT_EQ(slice.str(), c.rest);
  }
}

// The loose form suits a loop: the third call finds no comma, returns the remaining "c" and
// empties the slice. A strict third call would return null and leave "c" behind.
TEST(lstr_cut, repeated_split_walks_every_field) {
  lstr_t slice("a,b,c");
  EXPECT_EQ(slice.split(',', false).str(), "a");
  EXPECT_EQ(slice.split(',', false).str(), "b");
  EXPECT_EQ(slice.split(',', false).str(), "c");
  EXPECT_TRUE(slice.empty());
}

// After a loose miss the slice is empty but still points into the text, at the end the cut was
// moving towards: offset 3 for the forward cuts on "abc", offset 0 for the backward ones. Code
// that does pointer arithmetic on the remainder depends on this.
TEST(lstr_cut, loose_not_found_leaves_the_pointer_at_the_documented_end) {
  const char text[] = "abc";
  lstr_t forward(text), backward(text), by(text), rby(text), any(text), rany(text);

  forward.split(',', false);
  by.split_by("::", false);
  any.split_any(comma_set, false);
  EXPECT_EQ(forward.data, text + 3);
  EXPECT_EQ(by.data, text + 3);
  EXPECT_EQ(any.data, text + 3);

  backward.rsplit('.', false);
  rby.rsplit_by("::", false);
  // The piece and the emptied slice share the same start, and only their lengths, 3 and 0, tell
  // them apart.
  const lstr_t rany_piece = rany.rsplit_any(comma_set, false);
  EXPECT_EQ(backward.data, text);
  EXPECT_EQ(rby.data, text);
  EXPECT_EQ(rany.data, text);
  EXPECT_EQ(rany_piece.data, text);
  EXPECT_EQ(rany_piece.length, 3u);
}

// With ",x," the first cut yields an empty piece at offset 0, before the leading comma. The cut
// from the back yields one at offset 3, just past the trailing comma. Neither may be null, since
// null is kept for not found.
TEST(lstr_cut, empty_pieces_point_at_the_end_they_touch) {
  const char text[] = ",x,";
  lstr_t slice(text);
  const lstr_t head = slice.split(',', true);
  EXPECT_EQ(head.data, text);
  EXPECT_EQ(head.length, 0u);

  lstr_t back(text);
  const lstr_t tail = back.rsplit(',', true);
  EXPECT_EQ(tail.data, text + 3);
  EXPECT_EQ(tail.length, 0u);
}

TEST(lstr_cut, skip_fields_steps_over_leading_columns) {
  struct case_t {
    const char* input;
    d_uint32_t n;
    const char* rest;
  };
  // Leading blanks and runs of blanks do not count as fields, so the first two rows end at the
  // same column. A count of 0 leaves the text as it is, and asking for 5 fields out of 2 ends in
  // an empty slice rather than an error.
  const case_t cases[] = {
      {"1 (init) S 0", 2, "S 0"},
      {"  1   (init) S 0", 2, "S 0"},
      {"1 (init) S 0", 0, "1 (init) S 0"},
      {"1 2", 5, ""},
      {"", 3, ""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.input);
    lstr_t slice(c.input);
    EXPECT_EQ(slice.skip_fields(c.n, ' ').str(), c.rest);
  }
}

TEST(lstr_trim, trims_blanks_but_not_vertical_tab) {
  struct case_t {
    std::string input;
    std::string expected;
  };
  // Space, tab, carriage return, line feed and form feed go from both ends, while the blank inside
  // "x y" stays. The last row differs from the C library's isspace, which also accepts the
  // vertical tab.
  const case_t cases[] = {
      {"  x\t\r\n", "x"}, {"\f x y \f", "x y"}, {"   ", ""}, {"", ""}, {"\vx\v", "\vx\v"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(lstr_t(c.input).trim().str(), c.expected);
  }
}

TEST(lstr_trim, one_sided_trims_by_byte_and_by_set) {
  lstr_t slice("xxabcxx");
  EXPECT_EQ(slice.ltrim('x').str(), "abcxx");
  // Works on what ltrim left behind: the expected "abc", not "xxabc", shows that trimming changes
  // the slice itself as well as returning it.
  EXPECT_EQ(slice.rtrim('x').str(), "abc");
  lstr_t numbers("0-1-2-3-0");
  // The argument is a set of bytes, not a prefix or suffix, so its order does not matter. From the
  // left "0-" goes and trimming stops at 1; from the right "0" and "-" go and it stops at 3,
  // leaving the inner dashes.
  EXPECT_EQ(numbers.ltrim(lstr_t("0-")).rtrim(lstr_t("-0")).str(), "1-2-3");
  lstr_t all("aaaa");
  EXPECT_TRUE(all.ltrim('a').empty());
}

TEST(lstr_compare, equality_and_ordering) {
  const std::string high("\x80");
  EXPECT_TRUE(lstr_t("abc") == lstr_t(std::string("abc")));
  EXPECT_FALSE(lstr_t("abc") == lstr_t("abd"));
  EXPECT_FALSE(lstr_t("ab") == lstr_t("abc"));
  // When one text is a prefix of the other, the shorter sorts first.
  EXPECT_TRUE(lstr_t("ab") < lstr_t("abc"));
  EXPECT_FALSE(lstr_t("abc") < lstr_t("ab"));
  // Ordering treats bytes as signed: 0x80 counts as -128 and sorts before 'a', which is 97. The
  // hash reads bytes as unsigned, so the two must not be assumed to agree.
  EXPECT_TRUE(lstr_t(high) < lstr_t("a"));
  EXPECT_FALSE(lstr_t("a") < lstr_t("a"));
  EXPECT_TRUE(lstr_t("ABC").iequals(lstr_t("abc")));
  EXPECT_FALSE(lstr_t("ABC").iequals(lstr_t("abcd")));
  // Texts that differ only in case are less in neither direction, which keeps iless consistent
  // with iequals.
  EXPECT_FALSE(lstr_t("ABC").iless(lstr_t("abc")));
  EXPECT_FALSE(lstr_t("abc").iless(lstr_t("ABC")));
  EXPECT_TRUE(lstr_t("abc").iless(lstr_t("ABD")));
  EXPECT_TRUE(lstr_t("").iless(lstr_t("a")));
}

TEST(lstr_compare, prefix_suffix_and_containment) {
  const lstr_t text("hello world");
  // The first argument is the length of the text to look for. At length 0 the answer is true
  // whatever the bytes, and the next check allows even a null pointer.
  EXPECT_TRUE(text.starts_with(0, "zzz"));
  EXPECT_TRUE(lstr_t().starts_with(0, nullptr));
  EXPECT_TRUE(text.starts_with(5, "hello"));
  EXPECT_FALSE(text.starts_with(5, "Hello"));
  EXPECT_TRUE(text.istarts_with(5, "HELLO"));
  // A prefix longer than the slice has to fail on length; the same holds for the suffix and
  // containment checks on short slices below.
  EXPECT_FALSE(lstr_t("he").starts_with(5, "hello"));
  EXPECT_TRUE(text.ends_with(5, "world"));
  EXPECT_FALSE(text.ends_with(5, "WORLD"));
  EXPECT_TRUE(text.iends_with(5, "WORLD"));
  EXPECT_FALSE(lstr_t("ld").ends_with(5, "world"));
  EXPECT_TRUE(text.contains(4, "lo w"));
  EXPECT_FALSE(text.contains(4, "lo W"));
  EXPECT_TRUE(text.icontains(4, "LO W"));
  // The match sits on the last byte, so a search that stops one position early would miss it.
  EXPECT_TRUE(text.contains(1, "d"));
  EXPECT_FALSE(lstr_t("lo").contains(4, "lo w"));
}

TEST(lstr_search, find_and_membership) {
  const lstr_t text("a.b.c");
  EXPECT_EQ(text.find('.'), 1);
  EXPECT_EQ(text.rfind('.'), 3);
  EXPECT_EQ(text.find('x'), -1);
  EXPECT_EQ(text.rfind('x'), -1);
  // A null slice can be searched and reports -1, like any other miss.
  EXPECT_EQ(lstr_t().find('x'), -1);
  EXPECT_TRUE(lstr_t(", ").has_char(' '));
  EXPECT_FALSE(lstr_t(", ").has_char('x'));
  // True when the slice and the given bytes share at least one byte, here the comma.
  EXPECT_TRUE(lstr_t(", ").has_any_of(3, "ab,"));
  EXPECT_FALSE(lstr_t(", ").has_any_of(3, "abc"));
  // An empty slice has no members, not even the zero byte; a search in the style of strchr would
  // match the terminator.
  EXPECT_FALSE(lstr_t().has_char('\0'));
}

// Each step multiplies the hash so far by 31 and adds the next byte: "ab" gives 97 * 31 + 98 =
// 3105. The byte 0xff must add 255; read as a signed char it would add -1.
TEST(lstr_hash, polynomial_over_unsigned_bytes) {
  EXPECT_EQ(lstr_t().hash(), 0u);
  EXPECT_EQ(lstr_t("a").hash(), 97u);
  EXPECT_EQ(lstr_t("ab").hash(), 3105u);
  EXPECT_EQ(lstr_t(std::string("\xff")).hash(), 255u);
}

TEST(lstr_copy, str_copies_the_viewed_bytes_only) {
  const char text[] = "abcdef";
  // Starts at offset 1 and takes 3 bytes, so the copy ends by length and leaves out "ef" although
  // no terminator follows "bcd".
  EXPECT_EQ(lstr_t(3, text + 1).str(), "bcd");
  EXPECT_EQ(lstr_t().str(), "");
  // The explicit size of 3 keeps the zero byte in the string. The slice takes its length from the
  // string, so the copy does not stop at that byte.
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(lstr_t(with_nul).str(), with_nul);
}

}  // namespace
