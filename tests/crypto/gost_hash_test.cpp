/*
 * Tests the hash against libgcrypt on random messages and against a rebuild of its construction
 * from the public step function: message blocks, then a length block, then a checksum block.
 * load_word and expected_by_steps do the rebuild, with the checksum supplied by the test, which
 * makes it possible to pin down the one carry where the result departs from libgcrypt's. Other
 * tests cover slicing of the input, byte order, reuse after finishing and the lookup tables.
 */
#include "crypto/gost_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/crypto/gcrypt_reference.h"

namespace {

// Starts from a new object on each call, because finishing a hash changes its state.
std::string hash_of(const std::string& message) {
  gost_hash_t hash;
  hash.update(message.data(), message.size());
  unsigned char bytes[32];
  hash.result_bytes(bytes);
  return std::string(reinterpret_cast<const char*>(bytes), 32);
}

std::string random_message(std::mt19937& rng, size_t n) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(gost_hash, random_messages_match_libgcrypt) {
  std::mt19937 rng(11);
  // The fixed lengths sit on and next to multiples of the 32-byte block, and include the empty
  // message.
  std::vector<size_t> lengths = {0, 1, 31, 32, 33, 63, 64, 65, 100, 1000, 4096, 4099};
  for (int i = 0; i < 300; ++i) lengths.push_back(rng() % 3000);
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    const std::string message = random_message(rng, n);
    EXPECT_EQ(hex(hash_of(message)), hex(gcry_gost_hash(message.data(), message.size())));
  }
}

TEST(gost_hash, any_slicing_gives_the_same_result) {
  std::mt19937 rng(12);
  static const size_t sizes[] = {0, 1, 31, 32, 33, 5, 64, 200};
  for (int round = 0; round < 100; ++round) {
    const std::string message = random_message(rng, rng() % 1500);
    gost_hash_t sliced;
    for (size_t at = 0; at < message.size();) {
      // A drawn size of 0 makes an empty update and leaves at unchanged; the loop moves on with a
      // later draw.
      const size_t piece = std::min(message.size() - at, sizes[rng() % 8]);
      sliced.update(message.data() + at, piece);
      at += piece;
    }
    unsigned char bytes[32];
    sliced.result_bytes(bytes);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(bytes), 32)), hex(hash_of(message)));
  }
}

TEST(gost_hash, result_bytes_are_the_words_least_significant_byte_first) {
  const std::string message = "message digest";
  gost_hash_t a;
  a.update(message.data(), message.size());
  d_uint32_t words[8];
  a.result(words);
  const std::string bytes = hash_of(message);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(words[i / 4] >> (8 * (i % 4))));
  }
}

// Reads four bytes with the least significant first: 78 56 34 12 becomes 0x12345678.
d_uint32_t load_word(const std::string& s, int i) {
  d_uint32_t w = 0;
  for (int j = 3; j >= 0; --j) w = (w << 8) | static_cast<unsigned char>(s[4 * i + j]);
  return w;
}

// step(step(...), length) then step(..., checksum) over the given blocks, each a full 32 bytes.
void expected_by_steps(const std::vector<std::string>& blocks, d_uint64_t bits, const d_uint32_t* checksum,
                       d_uint32_t* h) {
  std::memset(h, 0, 32);
  for (const auto& block : blocks) {
    d_uint32_t m[8];
    for (int i = 0; i < 8; ++i) m[i] = load_word(block, i);
    gost_hash_t::step(h, m);
  }
  // The length counts message bits without the padding, low word first: 33 bytes give 264, not
  // 512. It must go in before the checksum, as each step depends on the state left by the previous
  // one.
  const d_uint32_t length[8] = {static_cast<d_uint32_t>(bits), static_cast<d_uint32_t>(bits >> 32), 0, 0, 0, 0, 0, 0};
  gost_hash_t::step(h, length);
  gost_hash_t::step(h, checksum);
}

TEST(gost_hash, padding_and_length_block_follow_the_message) {
  const struct {
    size_t length;
    d_uint64_t bits;
  } cases[] = {{0, 0}, {32, 256}, {33, 264}, {1, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string message(c.length, '\x5a');
    std::vector<std::string> blocks;
    d_uint32_t checksum[8] = {};
    // A short last block is filled with zero bytes: length 33 gives a second block of one 0x5a and
    // 31 zeros. An empty message gives no block at all, leaving just the length and checksum
    // steps.
    for (size_t at = 0; at < message.size(); at += 32) {
      std::string block = message.substr(at, 32);
      block.resize(32, '\0');
      blocks.push_back(block);
      // No carries can happen in these sums: a plain word sum is the checksum.
      for (int i = 0; i < 8; ++i) checksum[i] += load_word(block, i);
    }
    d_uint32_t expected[8];
    expected_by_steps(blocks, c.bits, checksum, expected);
    gost_hash_t hash;
    hash.update(message.data(), message.size());
    d_uint32_t words[8];
    hash.result(words);
    EXPECT_EQ(0, std::memcmp(words, expected, 32));
  }
}

TEST(gost_hash, checksum_carry_rule_differs_from_a_full_addition) {
  std::string first(32, '\0');
  std::string second(32, '\0');
  std::memset(&first[0], 0xff, 8);  // words 0xffffffff, 0xffffffff
  second[0] = 1;                    // word 0 = 1
  second[4] = 0x78;                 // word 1 = 0x12345678
  second[5] = 0x56;
  second[6] = 0x34;
  second[7] = 0x12;
  const std::string message = first + second;

  // Word 0 is 0xffffffff + 1 = 0 with a carry. Word 1 is 0xffffffff + 0x12345678 + 1, which wraps
  // to 0x12345678 and should carry again. peers_sum has that second carry dropped; full_sum has it
  // as the 1 in word 2.
  const d_uint32_t peers_sum[8] = {0, 0x12345678, 0, 0, 0, 0, 0, 0};
  const d_uint32_t full_sum[8] = {0, 0x12345678, 1, 0, 0, 0, 0, 0};
  d_uint32_t peers[8], full[8];
  expected_by_steps({first, second}, 512, peers_sum, peers);
  expected_by_steps({first, second}, 512, full_sum, full);

  gost_hash_t hash;
  hash.update(message.data(), message.size());
  d_uint32_t words[8];
  hash.result(words);
  EXPECT_EQ(0, std::memcmp(words, peers, 32));

  // libgcrypt adds the checksum with a full carry: it agrees with the full sum, not with ours.
  const std::string theirs = gcry_gost_hash(message.data(), message.size());
  std::string full_bytes(32, '\0');
  for (int i = 0; i < 32; ++i) full_bytes[i] = static_cast<char>(full[i / 4] >> (8 * (i % 4)));
  EXPECT_EQ(hex(theirs), hex(full_bytes));
  EXPECT_NE(hex(theirs), hex(hash_of(message)));
}

TEST(gost_hash, finishing_twice_gives_another_value) {
  gost_hash_t hash;
  hash.update("abc", 3);
  d_uint32_t first[8], second[8];
  hash.result(first);
  hash.result(second);
  EXPECT_NE(0, std::memcmp(first, second, 32));
  // Finishing feeds more steps into the state, so only a reset makes the object give the first
  // value again.
  hash.reset();
  hash.update("abc", 3);
  hash.result(second);
  EXPECT_EQ(0, std::memcmp(first, second, 32));
}

TEST(gost_hash, word_tables_are_the_cipher_byte_tables_rotated) {
  for (unsigned i = 0; i < 256; ++i) {
    // The byte sits in bits 24 to 31, and rotating left by 11 brings it round to bits 3 to 10:
    // 0xab becomes 0x558.
    const d_uint32_t b4 = static_cast<d_uint32_t>(gost_crypto_t::k87[i]) << 24;
    EXPECT_EQ(gost_hash_t::gost_sbox_4[i], (b4 << 11) | (b4 >> 21));
    // Here the byte starts at bit 0 and nothing wraps: 0xab becomes 0x55800.
    const d_uint32_t b1 = gost_crypto_t::k21[i];
    EXPECT_EQ(gost_hash_t::gost_sbox_1[i], (b1 << 11) | (b1 >> 21));
  }
}

}  // namespace
