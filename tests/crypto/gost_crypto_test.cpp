/*
 * Checks the GOST 28147 block cipher, its cipher feedback mode and its MAC against two references:
 * a slow round function working nibble by nibble, and libgcrypt. Helpers turn the class's 32-bit
 * words into the byte order libgcrypt takes, and both sides use the key the class derived from the
 * key text. The feedback tests compare output bytes and also the gamma and position left behind,
 * since a later call continues from these. Seeded generators make the inputs repeatable, except
 * where random_iv itself is tested.
 */
#include "crypto/gost_crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/gost_hash.h"
#include "tests/crypto/gcrypt_reference.h"

namespace {

using bytes_t = std::vector<unsigned char>;

bytes_t random_bytes(std::mt19937& rng, size_t n) {
  bytes_t out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// Writes the eight key words lowest byte first, so 0x04030201 becomes 01 02 03 04. out must have
// room for 32 bytes.
void key_bytes(const gost_crypto_t& c, unsigned char* out) {
  for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(c.key()[i / 4] >> (8 * (i % 4)));
}

// The same byte order for two words, 8 bytes in all. It serves for cipher blocks as well as for
// initialization vectors.
void iv_bytes(const d_uint32_t* iv, unsigned char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(iv[i / 4] >> (8 * (i % 4)));
}

// Gives a fresh object with position 0 and iv as its gamma, so objects made with equal arguments
// start one stream at the same point.
gost_crypto_t keyed(const std::string& text, const d_uint32_t* iv) {
  gost_crypto_t c;
  c.set_key(text.data(), text.size());
  c.set_iv(iv);
  return c;
}

// The round function straight from the definition: nibble i of x through row k(i+1), then rotation by 11.
d_uint32_t nibble_f(d_uint32_t x) {
  const gost_tables_n::row_t* rows[8] = {&gost_crypto_t::k1, &gost_crypto_t::k2, &gost_crypto_t::k3,
                                         &gost_crypto_t::k4, &gost_crypto_t::k5, &gost_crypto_t::k6,
                                         &gost_crypto_t::k7, &gost_crypto_t::k8};
  d_uint32_t y = 0;
  // The substituted nibble goes back to the place it came from; bits move between nibbles only in
  // the rotation below.
  for (int i = 0; i < 8; ++i) y |= static_cast<d_uint32_t>((*rows[i])[(x >> (4 * i)) & 15]) << (4 * i);
  return (y << 11) | (y >> 21);
}

// The halves are not swapped after a round; the rounds take turns in changing n2 and n1. After an
// even number of rounds n1 is again the half to be read first, so calls can be chained.
void nibble_rounds(const d_uint32_t* key, const int* order, int rounds, d_uint32_t& n1, d_uint32_t& n2) {
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      n2 ^= nibble_f(n1 + key[order[i]]);
    } else {
      n1 ^= nibble_f(n2 + key[order[i]]);
    }
  }
}

// The key words run forward three times and backward once. The first 16 entries, two forward runs,
// are also the order the MAC test uses.
const int encrypt_order[32] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
                               0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};

// Joining two rows lets one lookup replace two nibbles: for i = 0x3a, k87 holds k8[3] in its high
// nibble and k7[10] in its low one.
TEST(gost_crypto, byte_tables_combine_two_rows) {
  for (unsigned i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gost_crypto_t::k87[i], (gost_crypto_t::k8[i >> 4] << 4) | gost_crypto_t::k7[i & 15]);
    EXPECT_EQ(gost_crypto_t::k21[i], (gost_crypto_t::k2[i >> 4] << 4) | gost_crypto_t::k1[i & 15]);
  }
}

TEST(gost_crypto, block_encryption_matches_nibble_rounds_and_libgcrypt) {
  std::mt19937 rng(1);
  for (int round = 0; round < 200; ++round) {
    // Key texts of 0 to 39 bytes, so both an empty text and one longer than the 32-byte key occur.
    const bytes_t text = random_bytes(rng, round % 40);
    gost_crypto_t c;
    c.set_key(text.data(), text.size());
    const d_uint32_t in[2] = {static_cast<d_uint32_t>(rng()), static_cast<d_uint32_t>(rng())};

    d_uint32_t n1 = in[0], n2 = in[1];
    nibble_rounds(c.key(), encrypt_order, 32, n1, n2);
    d_uint32_t out[2];
    c.encrypt_block(in, out);
    // The halves come out exchanged because the cipher's last round has no swap: the half changed
    // in the 31st round, n1, is the second output word.
    EXPECT_EQ(out[0], n2);
    EXPECT_EQ(out[1], n1);

    unsigned char key[32], block[8];
    key_bytes(c, key);
    iv_bytes(in, block);
    // libgcrypt gets the derived key, not the key text, so a mismatch points to the block cipher
    // and not to the hashing of the text.
    gcry_cipher_t reference(GCRY_CIPHER_MODE_ECB, key);
    reference.encrypt(block, 8);
    unsigned char ours[8];
    iv_bytes(out, ours);
    EXPECT_EQ(0, std::memcmp(block, ours, 8));

    d_uint32_t back[2];
    c.decrypt_block(out, back);
    EXPECT_EQ(back[0], in[0]);
    EXPECT_EQ(back[1], in[1]);
  }
}

TEST(gost_crypto, block_operations_work_in_place) {
  gost_crypto_t c;
  c.set_key("in place", 8);
  const d_uint32_t plain[2] = {0x01234567, 0x89abcdef};
  d_uint32_t expected[2];
  c.encrypt_block(plain, expected);
  d_uint32_t block[2] = {plain[0], plain[1]};
  // Both input words have to be read before the first output word is stored, or the second half
  // would be computed from a spoiled block.
  c.encrypt_block(block, block);
  EXPECT_EQ(block[0], expected[0]);
  EXPECT_EQ(block[1], expected[1]);
  c.decrypt_block(block, block);
  EXPECT_EQ(block[0], plain[0]);
  EXPECT_EQ(block[1], plain[1]);
}

// Cuts [0, n) into random pieces, with many of the sizes around the block boundary.
std::vector<size_t> random_slicing(std::mt19937& rng, size_t n) {
  // Size 0 puts empty calls between the others, which must not disturb the stream. The positive
  // sizes still bring the loop to its end.
  static const size_t sizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 64, 100, 512};
  std::vector<size_t> pieces;
  for (size_t done = 0; done < n;) {
    // The last piece is cut to what remains, so the pieces add up to n exactly. For n = 0 the list
    // is empty.
    const size_t piece = std::min(n - done, sizes[rng() % (sizeof sizes / sizeof sizes[0])]);
    pieces.push_back(piece);
    done += piece;
  }
  return pieces;
}

// One call over the whole text is checked against libgcrypt first. That result then serves as the
// reference for sliced encryption and for decryption.
TEST(gost_crypto, cipher_feedback_in_any_slicing_matches_libgcrypt_cfb) {
  std::mt19937 rng(2);
  for (int round = 0; round < 150; ++round) {
    const bytes_t text = random_bytes(rng, 1 + round % 33);
    const d_uint32_t iv[2] = {static_cast<d_uint32_t>(rng()), static_cast<d_uint32_t>(rng())};
    const bytes_t plain = random_bytes(rng, rng() % 2000);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(plain.size()) + " bytes");

    gost_crypto_t whole = keyed(std::string(text.begin(), text.end()), iv);
    bytes_t once(plain.size());
    whole.cfb_b_encrypt(plain.data(), once.data(), plain.size());

    unsigned char key[32], ivb[8];
    key_bytes(whole, key);
    iv_bytes(iv, ivb);
    gcry_cipher_t reference(GCRY_CIPHER_MODE_CFB, key);
    reference.set_iv(ivb);
    bytes_t expected = plain;
    reference.encrypt(expected.data(), expected.size());
    // Fatal on a mismatch, because the checks below take these bytes as the right ciphertext.
    ASSERT_EQ(once, expected);

    gost_crypto_t sliced = keyed(std::string(text.begin(), text.end()), iv);
    bytes_t pieces(plain.size());
    size_t at = 0;
    for (size_t piece : random_slicing(rng, plain.size())) {
      sliced.cfb_b_encrypt(plain.data() + at, pieces.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(pieces, once);
    EXPECT_EQ(sliced.gamma()[0], whole.gamma()[0]);
    EXPECT_EQ(sliced.gamma()[1], whole.gamma()[1]);
    EXPECT_EQ(sliced.position(), whole.position());
    // The position counts the bytes used in the current block, so it depends on the total length
    // and not on the slicing: 77 bytes leave 5, and 80 leave 0.
    EXPECT_EQ(sliced.position(), plain.size() % 8);

    // Deciphering in place, in another slicing, gives the plain text back.
    gost_crypto_t back = keyed(std::string(text.begin(), text.end()), iv);
    bytes_t data = once;
    at = 0;
    for (size_t piece : random_slicing(rng, data.size())) {
      // Decryption feeds the ciphertext back into the gamma. In place, each cipher byte must
      // therefore be kept before the plain byte overwrites it.
      back.cfb_b_decrypt(data.data() + at, data.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(data, plain);
    EXPECT_EQ(back.gamma()[0], whole.gamma()[0]);
    EXPECT_EQ(back.gamma()[1], whole.gamma()[1]);

    // libgcrypt deciphers what we enciphered, and we decipher what it enciphered (checked above: the same bytes).
    gcry_cipher_t reverse(GCRY_CIPHER_MODE_CFB, key);
    // A new handle is needed, since encryption has moved the first one's feedback state on to the
    // end of the text.
    reverse.set_iv(ivb);
    bytes_t theirs = once;
    reverse.decrypt(theirs.data(), theirs.size());
    EXPECT_EQ(theirs, plain);
  }
}

// Deciphering takes several whole blocks at once; byte-at-a-time deciphering never does, so it is the independent
// reference for the gamma and position left behind. Starting positions, lengths that are no multiple of the
// blocks taken together, odd addresses and in-place buffers each take another way into and out of that path.
TEST(gost_crypto, decryption_from_any_start_length_and_address_matches_byte_at_a_time) {
  struct case_t {
    size_t skip;  // bytes deciphered before the run, which sets the starting position
    size_t length;
    size_t source_offset;
    size_t destination_offset;
    bool in_place;
  };
  // Skip 3 with length 37 takes 5 bytes to finish the block and then exactly four blocks. Skip 5
  // with length 100 takes 3 bytes, twelve blocks and one byte more. Skip 8 starts at position 0
  // again, but with ciphertext as the gamma instead of the initialization vector.
  const case_t cases[] = {
      {0, 32, 0, 0, false},  {0, 33, 0, 0, false},  {0, 31, 0, 0, false},  {0, 40, 1, 3, false},
      {0, 64, 0, 0, true},   {0, 95, 5, 0, true},   {3, 37, 0, 0, false},  {5, 100, 7, 2, false},
      {7, 200, 3, 3, true},  {8, 256, 1, 6, false}, {1, 1023, 0, 0, true}, {6, 4097, 2, 5, false},
      {0, 8, 4, 1, false},   {4, 4, 0, 0, true},    {0, 0, 0, 0, false},
  };
  std::mt19937 rng(4);
  const d_uint32_t iv[2] = {0x0badf00d, 0x76543210};
  for (const case_t& c : cases) {
    SCOPED_TRACE("skip " + std::to_string(c.skip) + ", length " + std::to_string(c.length) + ", offsets " +
                 std::to_string(c.source_offset) + "/" + std::to_string(c.destination_offset) +
                 (c.in_place ? ", in place" : ""));
    const bytes_t plain = random_bytes(rng, c.skip + c.length);
    gost_crypto_t encryptor = keyed("lanes", iv);
    bytes_t cipher(plain.size());
    encryptor.cfb_b_encrypt(plain.data(), cipher.data(), plain.size());

    gost_crypto_t by_byte = keyed("lanes", iv);
    bytes_t expected(plain.size());
    for (size_t i = 0; i < cipher.size(); ++i) by_byte.cfb_b_decrypt(&cipher[i], &expected[i], 1);
    // Proves the byte-at-a-time result before its gamma and position are used as the reference.
    ASSERT_EQ(expected, plain);

    gost_crypto_t runs = keyed("lanes", iv);
    bytes_t head(c.skip);
    // Deciphering the head brings the object to position skip % 8 with the matching gamma. The run
    // under test continues from there.
    runs.cfb_b_decrypt(cipher.data(), head.data(), c.skip);
    bytes_t source(c.source_offset + c.length);
    std::copy(cipher.begin() + c.skip, cipher.end(), source.begin() + c.source_offset);
    bytes_t separate(c.destination_offset + c.length);
    // In place, the destination is the source address itself, and destination_offset plays no
    // part.
    unsigned char* destination = c.in_place ? source.data() + c.source_offset : separate.data() + c.destination_offset;
    runs.cfb_b_decrypt(source.data() + c.source_offset, destination, c.length);

    EXPECT_EQ(bytes_t(destination, destination + c.length), bytes_t(plain.begin() + c.skip, plain.end()));
    EXPECT_EQ(runs.gamma()[0], by_byte.gamma()[0]);
    EXPECT_EQ(runs.gamma()[1], by_byte.gamma()[1]);
    EXPECT_EQ(runs.position(), by_byte.position());
  }
}

// The ciphertext comes from libgcrypt alone, so an error shared by the class's own encryption and
// decryption can't cancel out here.
TEST(gost_crypto, decryption_of_libgcrypt_cfb_in_uneven_slices) {
  std::mt19937 rng(5);
  const bytes_t plain = random_bytes(rng, 3000);
  const d_uint32_t iv[2] = {0x13579bdf, 0x2468ace0};
  gost_crypto_t c = keyed("their bytes", iv);
  unsigned char key[32], ivb[8];
  key_bytes(c, key);
  iv_bytes(iv, ivb);
  gcry_cipher_t reference(GCRY_CIPHER_MODE_CFB, key);
  reference.set_iv(ivb);
  bytes_t data = plain;
  reference.encrypt(data.data(), data.size());

  // The slices must add up to the 3000 bytes of the text; a larger sum would run past the buffer
  // before the check after the loop. The first 33 bytes leave position 1, so the slices after them
  // start inside a block.
  const size_t slices[] = {33, 1, 95, 32, 64, 7, 250, 31, 1000, 65, 129, 8, 9, 1276};
  size_t at = 0;
  for (size_t slice : slices) {
    c.cfb_b_decrypt(data.data() + at, data.data() + at, slice);
    at += slice;
  }
  ASSERT_EQ(at, data.size());
  EXPECT_EQ(data, plain);
}

TEST(gost_crypto, encryption_in_place_gives_the_same_bytes) {
  const d_uint32_t iv[2] = {0xdeadbeef, 0x01020304};
  std::mt19937 rng(3);
  const bytes_t plain = random_bytes(rng, 77);
  gost_crypto_t a = keyed("key", iv);
  bytes_t separate(plain.size());
  a.cfb_b_encrypt(plain.data(), separate.data(), 77);
  gost_crypto_t b = keyed("key", iv);
  bytes_t data = plain;
  b.cfb_b_encrypt(data.data(), data.data(), 5);
  // Starts at position 5: three bytes finish the block, then come eight whole blocks and five
  // bytes.
  b.cfb_b_encrypt(data.data() + 5, data.data() + 5, 72);
  EXPECT_EQ(data, separate);
}

TEST(gost_crypto, eight_bytes_leave_the_ciphertext_as_gamma_until_the_ninth) {
  const d_uint32_t iv[2] = {0x11111111, 0x22222222};
  gost_crypto_t c = keyed("boundary", iv);
  const unsigned char plain[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  unsigned char out[9];
  c.cfb_b_encrypt(plain, out, 8);
  // A full block puts the position back to 0 but leaves the gamma unenciphered. The cipher runs
  // when the next byte needs it.
  EXPECT_EQ(c.position(), 0u);
  d_uint32_t as_words[2];
  // The words are put together lowest byte first. The cast on the fourth byte matters: an unsigned
  // char is promoted to int, and a shift by 24 could reach its sign bit.
  as_words[0] = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<d_uint32_t>(out[3]) << 24);
  as_words[1] = out[4] | (out[5] << 8) | (out[6] << 16) | (static_cast<d_uint32_t>(out[7]) << 24);
  EXPECT_EQ(c.gamma()[0], as_words[0]);
  EXPECT_EQ(c.gamma()[1], as_words[1]);
  // The ninth byte enciphers that gamma first.
  d_uint32_t next[2];
  c.encrypt_block(as_words, next);
  c.cfb_b_encrypt(plain + 8, out + 8, 1);
  EXPECT_EQ(out[8], static_cast<unsigned char>(plain[8] ^ (next[0] & 0xff)));
  EXPECT_EQ(c.position(), 1u);
}

TEST(gost_crypto, length_zero_changes_nothing) {
  const d_uint32_t iv[2] = {5, 6};
  gost_crypto_t c = keyed("zero", iv);
  unsigned char byte = 0x42;
  // Position 0 is the delicate case: the next real byte would encipher the gamma first, and a call
  // without bytes must not trigger that.
  c.cfb_b_encrypt(&byte, &byte, 0);
  c.cfb_b_decrypt(&byte, &byte, 0);
  EXPECT_EQ(byte, 0x42);
  EXPECT_EQ(c.gamma()[0], 5u);
  EXPECT_EQ(c.gamma()[1], 6u);
  EXPECT_EQ(c.position(), 0u);
}

TEST(gost_crypto, set_key_keeps_the_gamma_and_hashes_the_key_text) {
  const d_uint32_t iv[2] = {7, 8};
  gost_crypto_t c;
  c.set_iv(iv);
  unsigned char bytes[3] = {};
  c.set_key("a", 1);
  // Three bytes move the position to 3, so the 0 seen after the second set_key shows that a new
  // key restarts the block.
  c.cfb_b_encrypt(bytes, bytes, 3);
  c.set_key("password", 8);
  EXPECT_EQ(c.position(), 0u);
  gost_crypto_t other;
  other.set_key("password", 8);
  // The key equals that of an object which never had the first text, so nothing of "a" is carried
  // over.
  EXPECT_EQ(0, std::memcmp(c.key(), other.key(), 32));

  gost_crypto_t empty;
  // An empty text is hashed too: the key is the hash of the empty message, not a block of zeros.
  empty.set_key("", 0);
  gost_hash_t hash;
  d_uint32_t expected[8];
  hash.result(expected);
  EXPECT_EQ(0, std::memcmp(empty.key(), expected, 32));

  gost_crypto_t kept;
  kept.set_iv(iv);
  kept.set_key("x", 1);
  EXPECT_EQ(kept.gamma()[0], 7u);
  EXPECT_EQ(kept.gamma()[1], 8u);
}

TEST(gost_crypto, random_iv_draws_two_words_and_keeps_the_position) {
  const d_uint32_t iv[2] = {0, 0};
  gost_crypto_t c = keyed("iv", iv);
  unsigned char bytes[3] = {};
  c.cfb_b_encrypt(bytes, bytes, 3);
  c.random_iv();
  EXPECT_EQ(c.position(), 3u);
  // The copy starts with the same gamma, so a difference after its own draw shows that new words
  // were drawn. One changed word is enough, and for uniform draws both would repeat about once in
  // 2^64 runs.
  gost_crypto_t d = c;
  d.random_iv();
  EXPECT_FALSE(c.gamma()[0] == d.gamma()[0] && c.gamma()[1] == d.gamma()[1]);
}

TEST(gost_crypto, mac_is_sixteen_rounds_chained_over_the_blocks) {
  gost_crypto_t c;
  c.set_key("mac key", 7);
  // Set to nonzero values first, so that the zeros below show that mac wrote the result even for
  // no blocks.
  d_uint32_t result[2] = {1, 1};
  c.mac(nullptr, 0, result);
  EXPECT_EQ(result[0], 0u);
  EXPECT_EQ(result[1], 0u);

  const d_uint32_t blocks[6] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210, 0, 0xffffffff};
  for (size_t count = 1; count <= 3; ++count) {
    SCOPED_TRACE(count);
    d_uint32_t n1 = 0, n2 = 0;
    // Each block is added by XOR to the state left by the one before. Sixteen rounds are an even
    // number and the halves are not exchanged at the end, so n1 is the first result word, unlike
    // in encryption.
    for (size_t i = 0; i < count; ++i) {
      n1 ^= blocks[2 * i];
      n2 ^= blocks[2 * i + 1];
      nibble_rounds(c.key(), encrypt_order, 16, n1, n2);
    }
    // The count is in blocks of two words, not in bytes. Each call starts again from zero, so the
    // result of the shorter run, still in the array, must not enter the new one.
    c.mac(blocks, count, result);
    EXPECT_EQ(result[0], n1);
    EXPECT_EQ(result[1], n2);
  }
}

}  // namespace
