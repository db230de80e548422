/*
 * Checks BIGINT arithmetic in two ways: random and boundary operands whose answers are compared
 * with Python's integers, and fixed cases with literal results. The random tests draw operands
 * from a seeded generator, compute with BIGINT, and queue a text line beside the hex answer.
 * Nothing queued is judged until check_all sends the batch through one python3 process, so that
 * call has to end the test. Hex text is the common form throughout, and expect_normal looks at the
 * inner form, which text can't show.
 */
#include "crypto/bigint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Cuts eight digits at a time from the right, because assign_words takes the least significant
// word first: "123456789" gives the words 0x23456789 and 1. An empty string gives no words.
BIGINT from_hex(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  std::vector<d_uint32_t> words;
  for (size_t end = digits.size(); end > 0;) {
    const size_t begin = end >= 8 ? end - 8 : 0;
    words.push_back(static_cast<d_uint32_t>(std::stoul(digits.substr(begin, end - begin), nullptr, 16)));
    end = begin;
  }
  BIGINT value;
  value.assign_words(words.data(), static_cast<int>(words.size()));
  if (negative) value.negate();
  return value;
}

// The top word is printed without padding and the lower words with eight digits, so the words 0
// and 1 give "100000000". Answers are compared as text, so a stray or lost zero would count as a
// wrong result.
std::string to_hex(const BIGINT& value) {
  // Zero has no words, so it must leave before the top word is read at index length - 1.
  if (value.length() == 0) return "0";
  std::string text = value.sign() < 0 ? "-" : "";
  char word[16];
  std::snprintf(word, sizeof word, "%x", value.word(value.length() - 1));
  text += word;
  for (int i = value.length() - 2; i >= 0; --i) {
    std::snprintf(word, sizeof word, "%08x", value.word(i));
    text += word;
  }
  return text;
}

// The normal form every operation must leave: no leading zero word, zero with sign +1.
void expect_normal(const BIGINT& value) {
  if (value.length() == 0) {
    EXPECT_EQ(value.sign(), 1) << "zero with a negative sign";
  } else {
    EXPECT_NE(value.word(value.length() - 1), 0u) << "leading zero word";
    EXPECT_TRUE(value.sign() == 1 || value.sign() == -1);
  }
}

// Our answers beside the lines they answer; python3 then answers the same lines with its own integers.
class reference_t {
 public:
  void add(const std::string& line, const std::string& ours) { queries_.push_back({line, ours}); }

  // The assertions here return from this method but not from the calling test, so code placed
  // after the call would still run.
  void check_all() {
    // ctest runs the tests of this file in parallel: each writes its own input file.
    std::string input = std::string(QUELT_TEST_BINARY_DIR) + "/bigint_reference_XXXXXX";
    // mkstemp writes the unique name over the X's, hence the writable buffer. It also creates the
    // file; the descriptor is closed at once because the stream below opens the file again by
    // name.
    const int fd = mkstemp(&input[0]);
    ASSERT_GE(fd, 0);
    close(fd);
    {
      // The inner block closes the stream, which flushes the queries to disk before python3 opens
      // the file.
      std::ofstream out(input);
      for (const auto& q : queries_) out << q.line << '\n';
    }
    const std::string command =
        "python3 " + std::string(QUELT_TEST_SOURCE_DIR) + "/tests/crypto/bigint_reference.py < " + input;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> answers;
    // A longer line would be split and counted as two answers. The longest here comes from
    // shifting 17 words left by 699 bits: 1243 bits, or 311 hex digits.
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string answer(line);
      while (!answer.empty() && answer.back() == '\n') answer.pop_back();
      answers.push_back(answer);
    }
    const int status = pclose(pipe);
    // Removed before the checks below, since a failed assertion returns at once and would leave
    // the file behind.
    unlink(input.c_str());
    ASSERT_EQ(status, 0);
    // Answers are matched to queries by position, so a missing line would shift the rest and let
    // the loop read past the end.
    ASSERT_EQ(answers.size(), queries_.size());
    for (size_t i = 0; i < queries_.size(); ++i) {
      SCOPED_TRACE(queries_[i].line);
      EXPECT_EQ(queries_[i].ours, answers[i]);
    }
  }

 private:
  struct query_t {
    std::string line;
    std::string ours;
  };
  std::vector<query_t> queries_;
};

class random_numbers_t {
 public:
  explicit random_numbers_t(unsigned seed) : engine_(seed) {}

  // The bounds are inclusive, so the result is 0 to n - 1. n must not be 0: n - 1 would wrap to
  // the largest unsigned value.
  unsigned below(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(engine_); }

  // Four draws in six give a boundary word, since carries and borrows that run through several
  // words are rare among uniformly random ones.
  d_uint32_t word() {
    switch (below(6)) {
      case 0: return 0;
      case 1: return 0xffffffffu;
      case 2: return 1;
      case 3: return 0x80000000u;
      default: return static_cast<d_uint32_t>(engine_());
    }
  }

  // Up to `max_words` words with a top word from `tops` when given, negative half of the time.
  BIGINT number(int max_words, const std::vector<d_uint32_t>& tops = {}) {
    // The length is drawn from 0 to max_words, so number(9) gives an empty number about once in
    // ten calls. That is how zero operands and zero divisors get into the random tests.
    std::vector<d_uint32_t> words(below(static_cast<unsigned>(max_words) + 1));
    for (auto& w : words) w = word();
    if (!words.empty() && !tops.empty()) words.back() = tops[below(static_cast<unsigned>(tops.size()))];
    BIGINT value;
    value.assign_words(words.data(), static_cast<int>(words.size()));
    if (below(2) == 0) value.negate();
    return value;
  }

 private:
  std::mt19937 engine_;
};

std::string binary_line(const char* op, const BIGINT& a, const BIGINT& b) {
  return std::string(op) + " " + to_hex(a) + " " + to_hex(b);
}

// Takes the dividend by value, so the caller's number survives. Division by zero becomes the
// answer "error", to be compared like a number; another exception text is passed on and shows up
// as a mismatch.
std::string after_remainder(BIGINT a, const BIGINT& b) {
  try {
    a %= b;
  } catch (const BIGINT_exception& e) {
    return e.what() == std::string("divide by zero") ? "error" : e.what();
  }
  expect_normal(a);
  return to_hex(a);
}

TEST(bigint, every_operation_agrees_with_python_integers_on_random_operands) {
  random_numbers_t rnd(20261212);
  reference_t reference;
  // Extreme top words for the divisor: the lowest bit alone, all bits but the highest, the highest
  // alone, and all bits. Long division commonly estimates quotient digits from the top word, so
  // these strain the estimate.
  const std::vector<d_uint32_t> hard_tops = {1, 0x7fffffffu, 0x80000000u, 0xffffffffu};
  for (int round = 0; round < 3000; ++round) {
    const BIGINT a = rnd.number(17);
    const BIGINT b = rnd.number(9, round % 2 == 0 ? hard_tops : std::vector<d_uint32_t>{});

    BIGINT sum(a);
    sum += b;
    expect_normal(sum);
    reference.add(binary_line("add", a, b), to_hex(sum));

    BIGINT difference(a);
    difference -= b;
    expect_normal(difference);
    reference.add(binary_line("sub", a, b), to_hex(difference));

    BIGINT product;
    BIGINT::mul(a, b, product);
    expect_normal(product);
    reference.add(binary_line("mul", a, b), to_hex(product));

    reference.add(binary_line("mod", a, b), after_remainder(a, b));
    reference.add(binary_line("cmp", a, b), std::to_string(a.compare(b)));

    // Shifts reach 699 bits while a has at most 17 words, or 544 bits, so some right shifts push
    // out the whole number.
    const unsigned shift = rnd.below(700);
    BIGINT left(a);
    left <<= shift;
    expect_normal(left);
    reference.add("shl " + to_hex(a) + " " + std::to_string(shift), to_hex(left));
    BIGINT right(a);
    right >>= shift;
    expect_normal(right);
    reference.add("shr " + to_hex(a) + " " + std::to_string(shift), to_hex(right));
  }
  reference.check_all();
}

TEST(bigint, machine_integer_operations_agree_with_python_integers) {
  random_numbers_t rnd(77);
  reference_t reference;
  // INT_MIN has no positive counterpart in int, so its magnitude, 0x80000000, can't be had by
  // negating the int.
  const std::vector<int> ints = {0, 1, -1, 5, -5, INT_MAX, INT_MIN, 0x12345678, -0x12345678};
  const std::vector<unsigned> uints = {0u, 1u, 5u, 0x80000000u, 0xffffffffu, 0x7fffffffu, 3u};
  for (int round = 0; round < 400; ++round) {
    const BIGINT a = rnd.number(4);
    for (int v : ints) {
      BIGINT big;
      // The operand is also stored as a BIGINT so that it can be printed for the query; the
      // operations below still take the plain int.
      big = v;
      expect_normal(big);
      BIGINT x(a);
      x += v;
      expect_normal(x);
      reference.add(binary_line("add", a, big), to_hex(x));
      x = a;
      x -= v;
      expect_normal(x);
      reference.add(binary_line("sub", a, big), to_hex(x));
      x = a;
      x *= v;
      expect_normal(x);
      reference.add(binary_line("mul", a, big), to_hex(x));
      reference.add(binary_line("cmp", a, big), std::to_string(a.compare(v)));
    }
    // The values with the top bit set must count as large positive numbers here, not as the
    // negative ints with the same bits.
    for (unsigned v : uints) {
      BIGINT big;
      big = v;
      BIGINT x(a);
      x += v;
      reference.add(binary_line("add", a, big), to_hex(x));
      x = a;
      x -= v;
      reference.add(binary_line("sub", a, big), to_hex(x));
      x = a;
      x *= v;
      reference.add(binary_line("mul", a, big), to_hex(x));
      reference.add(binary_line("cmp", a, big), std::to_string(a.compare(v)));
      x = a;
      // The value 0 in the list throws, and the handler then queues "error" in place of a
      // remainder.
      try {
        x %= v;
        expect_normal(x);
        reference.add(binary_line("mod", a, big), to_hex(x));
      } catch (const BIGINT_exception& e) {
        reference.add(binary_line("mod", a, big), e.what() == std::string("divide by zero") ? "error" : e.what());
      }
    }
  }
  reference.check_all();
}

TEST(bigint, modular_inverse_agrees_with_python_for_odd_moduli) {
  random_numbers_t rnd(4242);
  reference_t reference;
  for (int round = 0; round < 1500; ++round) {
    BIGINT m = rnd.number(8);
    m.abs();
    if (!m.is_odd()) m += 1u;
    // Modulo 1 all numbers are congruent to 0, so an inverse there means nothing. With the steps
    // above, the modulus is odd and at least 3: a drawn 0 becomes 1, then 3.
    if (m == 1u) m = 3u;
    // In one round of ten a equals m, which has no inverse. Otherwise a may be negative or longer
    // than m, so it has to be reduced first.
    BIGINT a = round % 10 == 0 ? BIGINT(m) : rnd.number(9);
    if (round % 10 == 1) a *= 3u;  // often shares a factor with the multiples of 3 among the moduli
    BIGINT inverse;
    const int status = BIGINT::mod_inverse(a, m, inverse);
    expect_normal(inverse);
    if (status == 0) {
      // Inverses differ by multiples of m. Requiring the one from 0 to m - 1 leaves a single
      // answer to compare as text.
      EXPECT_TRUE(inverse >= 0 && inverse < m);
    } else {
      EXPECT_TRUE(inverse.is_zero());
    }
    reference.add(binary_line("inv", a, m), status == 0 ? to_hex(inverse) : "none");
  }
  reference.check_all();
}

struct case_t {
  const char* what;
  const char* a;
  const char* b;
  const char* expected;
};

// The remainder follows truncating division: -13 = -3 * 4 - 1, so -d % 4 is -1, where Python's own
// % gives 3.
TEST(bigint, remainder_keeps_the_dividend_sign_and_refuses_zero) {
  const case_t cases[] = {
      {"negative dividend", "-d", "4", "-1"},
      {"exact negative", "-c", "4", "0"},
      {"shorter negative dividend unchanged", "-123456789", "10000000000000000", "-123456789"},
      {"divisor top word 1", "fedcba9876543210ffffffff00000000", "100000000", "0"},
      {"top bit set divisor", "ffffffffffffffffffffffffffffffff", "80000000ffffffff", "7ffffff10000000a"},
      {"self-sized", "ffffffff00000001", "ffffffff00000001", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BIGINT a = from_hex(c.a);
    a %= from_hex(c.b);
    EXPECT_EQ(to_hex(a), c.expected);
    expect_normal(a);
  }
  BIGINT five = from_hex("5");
  try {
    five %= BIGINT();
    FAIL() << "no error";
  } catch (const BIGINT_exception& e) {
    EXPECT_STREQ(e.what(), "divide by zero");
  }
  // The refused division must leave the dividend as it was; the same number is then used for the
  // unsigned overload.
  EXPECT_EQ(to_hex(five), "5");
  try {
    five %= 0u;
    FAIL() << "no error";
  } catch (const BIGINT_exception& e) {
    EXPECT_STREQ(e.what(), "divide by zero");
  }
}

TEST(bigint, shifts_keep_the_sign_and_grow_the_array) {
  // Right shifts round toward zero: -5 >> 1 is -2, while Python's own >> gives -3. For the same
  // reason -1 >> 1 is 0, which must then carry the sign +1.
  const struct {
    const char* what;
    const char* a;
    bool left;
    unsigned bits;
    const char* expected;
  } cases[] = {
      {"-5 >> 1", "-5", false, 1, "-2"},
      {"1 >> 1", "1", false, 1, "0"},
      {"-1 >> 1", "-1", false, 1, "0"},
      {"1 >> 0", "1", false, 0, "1"},
      {"past the length", "ffffffffffffffff", false, 64, "0"},
      {"1 << 128", "1", true, 128, "100000000000000000000000000000000"},
      {"<< 1 carries into a new word", "80000000", true, 1, "100000000"},
      {"-3 << 33", "-3", true, 33, "-600000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BIGINT a = from_hex(c.a);
    if (c.left) {
      a <<= c.bits;
    } else {
      a >>= c.bits;
    }
    EXPECT_EQ(to_hex(a), c.expected);
    expect_normal(a);
  }
  // A full 18-word number shifted by 128 must outgrow its array.
  BIGINT big = from_hex(std::string(144, 'f'));
  big <<= 128;
  // 128 bits are 32 hex digits, so the 18 words become 22 and the low four are zero.
  EXPECT_EQ(to_hex(big), std::string(144, 'f') + std::string(32, '0'));
  EXPECT_GT(big.capacity(), BIGINT::default_capacity);
}

TEST(bigint, signed_arithmetic_crosses_zero) {
  BIGINT x;
  x = 1;
  x -= 5;
  EXPECT_EQ(to_hex(x), "-4");
  x = -1;
  x += 5;
  EXPECT_EQ(to_hex(x), "4");
  x = from_hex("-123456789abcdef");
  // Operand and target are the same object, so the subtraction must not rely on the operand
  // staying unchanged while it writes.
  x -= x;
  EXPECT_TRUE(x.is_zero());
  EXPECT_EQ(x.sign(), 1);
  x = -5;
  x *= 3;
  EXPECT_EQ(to_hex(x), "-f");
  x = -5;
  x *= 0;
  EXPECT_TRUE(x.is_zero());
  EXPECT_EQ(x.sign(), 1);
  x = 0;
  EXPECT_TRUE(x <= 5u);
  x = 5;
  EXPECT_FALSE(x < 5u);
  EXPECT_TRUE(5 == x);
  EXPECT_TRUE(4u != x);
  x = -1;
  // With plain ints -1 < 0u is false, because -1 is converted to unsigned. BIGINT has to compare
  // by value.
  EXPECT_TRUE(x < 0u);
  EXPECT_TRUE(x < 0);
}

// Writing product words over an operand that is still being read would spoil the later partial
// products. The first call shares one object for both operands and result, the second shares the
// result with the right operand.
TEST(bigint, mul_accepts_the_result_as_an_operand) {
  BIGINT a = from_hex("-fedcba9876543210fedcba98");
  BIGINT::mul(a, a, a);
  EXPECT_EQ(to_hex(a), "fdbac097c8dc5aceda61ee064a67d60da5f57396dd413a40");
  BIGINT b = from_hex("3");
  BIGINT c = from_hex("-100000000000000000");
  BIGINT::mul(b, c, c);
  EXPECT_EQ(to_hex(c), "-300000000000000000");
}

// -3 is 4 modulo 7, and 4 * 2 = 8 leaves 1, so the inverse is 2. 6 and 9 share the factor 3, so no
// multiple of 6 leaves 1.
TEST(bigint, modular_inverse_edge_values) {
  const case_t cases[] = {
      {"inverse of 1", "1", "7", "1"},
      {"inverse of -3 mod 7", "-3", "7", "2"},
      {"no inverse of 0", "0", "7", "none"},
      {"no inverse of a multiple", "f", "5", "none"},
      {"no inverse with a common factor", "6", "9", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BIGINT result;
    // Starts from a nonzero value, so that a zero after a failed call proves the result was
    // cleared.
    result = 99;
    const int status = BIGINT::mod_inverse(from_hex(c.a), from_hex(c.b), result);
    EXPECT_EQ(status == 0 ? to_hex(result) : "none", c.expected);
    if (status != 0) {
      EXPECT_TRUE(result.is_zero());
    }
  }
}

TEST(bigint, lent_array_is_used_and_left_when_outgrown) {
  d_uint32_t storage[4] = {};
  {
    // The argument is a capacity, not a value: the number starts without an array. The inner block
    // ends its life before that of the storage lent to it.
    BIGINT lent(0);
    EXPECT_EQ(lent.capacity(), 0);
    lent.lend(storage, 4);
    lent = from_hex("123456789abcdef0");
    EXPECT_EQ(storage[0], 0x9abcdef0u);
    EXPECT_FALSE(lent.owns());
    lent <<= 128;  // needs 8 words: moves to its own array
    EXPECT_TRUE(lent.owns());
    EXPECT_EQ(to_hex(lent), "123456789abcdef000000000000000000000000000000000");
  }
  // A product that fills the array exactly stays in it: the curve's squares of 9-word values must not allocate.
  d_uint32_t exact[18];
  BIGINT square(0);
  square.lend(exact, 18);
  const BIGINT nine_words = from_hex(std::string(72, 'f'));
  // The square of 2^288 - 1 lies just below 2^576, so it fills all 18 words, with no room for a
  // spare one.
  BIGINT::mul(nine_words, nine_words, square);
  EXPECT_FALSE(square.owns());
  EXPECT_EQ(square.length(), 18);
  BIGINT empty(0);
  BIGINT copy;
  copy = 7;
  copy = empty;  // a number without an array counts as zero
  EXPECT_TRUE(copy.is_zero());
  // Assigning to a number without an array must give it one of its own before the word is stored.
  empty = 3u;
  EXPECT_TRUE(empty.owns());
  EXPECT_EQ(to_hex(empty), "3");
}

}  // namespace
