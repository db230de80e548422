/*
 * Checks md5_t and hmac_md5_t against fixed digests and against libgcrypt as an independent
 * implementation. Small helpers bring both sides to lowercase hex text, so a comparison is one
 * string equality. An md5_t takes any number of updates, then final, and only then yields its
 * digest; an hmac_md5_t takes its key first and can then compute repeatedly. The inputs vary in
 * length, cut points and address around the 64-byte block, where buffered and directly hashed
 * bytes meet.
 */
#include "kern/md5.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace {

// The whole input goes through a single update, which makes this the reference for tests that
// split or copy the state. Returning std::string copies the text, so the result does not depend on
// the local hash object.
std::string md5_of(const std::string& bytes) {
  md5_t hash;
  hash.update(lstr_t(static_cast<d_uint32_t>(bytes.size()), bytes.data()));
  hash.final();
  return hash.hex_digest();
}

// Writes the high half of each byte first: 0xd4 becomes "d4". The bytes must be unsigned, since a
// negative char would shift to a negative index into digits.
std::string to_hex(const unsigned char* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0f];
  }
  return text;
}

std::string gcrypt_md5(const std::string& bytes) {
  unsigned char digest[16];
  // libgcrypt writes 16 bytes for MD5 without being told the buffer's size, so digest must not be
  // shorter.
  gcry_md_hash_buffer(GCRY_MD_MD5, digest, bytes.data(), bytes.size());
  return to_hex(digest, sizeof digest);
}

std::string gcrypt_hmac_md5(const std::string& key, const std::string& data) {
  gcry_md_hd_t handle;
  // EXPECT is used because ASSERT returns without a value and would not compile in a function that
  // returns a string.
  EXPECT_EQ(0u, gcry_md_open(&handle, GCRY_MD_MD5, GCRY_MD_FLAG_HMAC));
  // The key has to be set after opening with the HMAC flag and before the first write.
  EXPECT_EQ(0u, gcry_md_setkey(handle, key.data(), key.size()));
  gcry_md_write(handle, data.data(), data.size());
  // gcry_md_read finishes the computation itself and returns a pointer into memory owned by the
  // handle, so the hex text must be built before the handle is closed.
  std::string hex = to_hex(gcry_md_read(handle, GCRY_MD_MD5), 16);
  gcry_md_close(handle);
  return hex;
}

// Takes the object by reference so that one keyed hmac can serve several calls. The returned
// string is a copy, which a later compute on the same object cannot change.
std::string hmac_hex(hmac_md5_t& hmac, const std::string& data) {
  return hmac.compute(data.data(), static_cast<ptrdiff_t>(data.size())).hex_digest();
}

TEST(md5, reproduces_the_rfc_1321_test_suite) {
  struct case_t {
    std::string input;
    const char* digest;
  };
  const case_t cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.digest, md5_of(c.input));
  }
}

// The padding decides between one and two final blocks around 56 bytes, and carries over at 64.
TEST(md5, lengths_around_block_boundaries_match_libgcrypt) {
  for (size_t length = 0; length <= 200; ++length) {
    SCOPED_TRACE(length);
    std::string input(length, '\0');
    // The factor 7 is odd, so the byte values repeat only after 256 positions. No two bytes of an
    // input are equal here, and a skipped or swapped byte changes the message.
    for (size_t i = 0; i < length; ++i) input[i] = static_cast<char>(i * 7 + 3);
    EXPECT_EQ(gcrypt_md5(input), md5_of(input));
  }
}

TEST(md5, input_split_into_pieces_gives_the_digest_of_the_whole) {
  std::string input(300, 'x');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i);
  // The sizes sit on both sides of the padding limit and the block size; 129 is two blocks and one
  // byte. A piece of 65 leaves one more byte over after each call, so the fill level keeps
  // shifting.
  const size_t piece_sizes[] = {1, 3, 55, 56, 63, 64, 65, 129};
  for (size_t piece : piece_sizes) {
    SCOPED_TRACE(piece);
    md5_t hash;
    for (size_t done = 0; done < input.size(); done += piece) {
      // The last piece is cut to what remains: with pieces of 129, the 300 bytes arrive as 129,
      // 129 and 42.
      size_t n = std::min(piece, input.size() - done);
      hash.update(lstr_t(static_cast<d_uint32_t>(n), input.data() + done));
      // An empty update must change nothing, also when a block is partly filled.
      hash.update(lstr_t(0, input.data()));
    }
    hash.final();
    EXPECT_EQ(gcrypt_md5(input), hash.hex_digest());
  }
}

// Whole blocks are hashed where they lie, so the input's address and where a call leaves off decide between the
// block buffer and the caller's bytes.
TEST(md5, inputs_at_odd_addresses_and_odd_cuts_match_libgcrypt) {
  struct case_t {
    size_t offset;  // of the first byte from an aligned address
    size_t length;
    size_t cut;  // bytes in the first update; the rest goes in a second
  };
  // Cuts of 0 and of the full length make one of the two updates empty. With {5, 1000, 1}, one
  // byte comes first, 63 more complete the block, and the other 936 bytes start 69 bytes into the
  // storage, which is again an odd address.
  const case_t cases[] = {
      {1, 64, 64},    {3, 128, 0},    {5, 1000, 1},   {7, 4096, 63},  {2, 4097, 65},
      {6, 200, 128},  {4, 191, 190},  {1, 65, 64},    {0, 1024, 7},   {3, 64, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", length " + std::to_string(c.length) + ", cut " +
                 std::to_string(c.cut));
    // The storage ends exactly where the input ends, and the offset is counted from its start.
    std::string storage(c.offset + c.length, '\0');
    for (size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<char>(i * 13 + 5);
    const char* input = storage.data() + c.offset;
    md5_t hash;
    hash.update(lstr_t(static_cast<d_uint32_t>(c.cut), input));
    hash.update(lstr_t(static_cast<d_uint32_t>(c.length - c.cut), input + c.cut));
    hash.final();
    EXPECT_EQ(gcrypt_md5(std::string(input, c.length)), hash.hex_digest());
  }
}

TEST(md5, hex_digest_is_empty_until_final_and_init_starts_again) {
  md5_t hash;
  EXPECT_STREQ("", hash.hex_digest());
  // Before final the digest reads as sixteen zero bytes. The explicit length is needed because a
  // string built from the pointer alone would stop at the first zero.
  EXPECT_EQ(std::string(16, '\0'), std::string(reinterpret_cast<const char*>(hash.digest()), 16));
  hash.update(lstr_t(3, "abc"));
  EXPECT_STREQ("", hash.hex_digest());
  hash.final();
  EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", hash.hex_digest());
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", to_hex(hash.digest(), 16));

  // init has to drop both the finished digest and the message so far; leftovers of "abc" would
  // spoil the digest of "a".
  hash.init();
  EXPECT_STREQ("", hash.hex_digest());
  hash.update(lstr_t(1, "a"));
  hash.final();
  EXPECT_STREQ("0cc175b9c0f1b6a831c399e269772661", hash.hex_digest());
}

TEST(md5, copied_state_continues_independently) {
  md5_t prefix;
  prefix.update(lstr_t(2, "ab"));
  // The copy is taken with two bytes pending. The original is finished after the copy, so a buffer
  // shared between them would show up in the digest of "ab".
  md5_t copy = prefix;
  copy.update(lstr_t(1, "c"));
  copy.final();
  prefix.final();
  EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", copy.hex_digest());
  EXPECT_EQ(md5_of("ab"), prefix.hex_digest());
}

TEST(md5, update_from_stream_hashes_everything_the_stream_gives) {
  for (size_t length : {size_t(0), size_t(1024), size_t(2500)}) {
    SCOPED_TRACE(length);
    std::string content(length, '\0');
    // Bytes 1024 apart differ, because 1024 leaves 20 when divided by 251. A chunk read twice or
    // out of order would therefore alter the content.
    for (size_t i = 0; i < length; ++i) content[i] = static_cast<char>(i % 251);
    // The deleter closes the stream even when an ASSERT leaves the test early, and a file from
    // tmpfile disappears on closing.
    std::unique_ptr<FILE, int (*)(FILE*)> stream(tmpfile(), &fclose);
    ASSERT_TRUE(stream);
    ASSERT_EQ(length, fwrite(content.data(), 1, length, stream.get()));
    // Going from writing to reading on one stream requires a repositioning call, and the reading
    // must start at the first byte.
    rewind(stream.get());

    md5_t hash;
    hash.update_from_stream(stream.get());
    hash.final();
    EXPECT_EQ(gcrypt_md5(content), hash.hex_digest());
    EXPECT_FALSE(ferror(stream.get()));
  }
}

TEST(hmac_md5, reproduces_the_rfc_2104_and_2202_vectors) {
  struct case_t {
    std::string key;
    std::string data;
    const char* digest;
  };
  const case_t cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.data);
    hmac_md5_t hmac;
    hmac.set_key(c.key.data(), static_cast<ptrdiff_t>(c.key.size()));
    EXPECT_EQ(c.digest, hmac_hex(hmac, c.data));
  }
}

// A 64-byte key is used as it stands; one byte more and the key's digest stands for it.
TEST(hmac_md5, keys_around_the_block_size_match_libgcrypt) {
  for (size_t key_length : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(65), size_t(200)}) {
    SCOPED_TRACE(key_length);
    std::string key(key_length, '\0');
    // Key bytes from index 64 on have the top bit set, and from index 192 the values wrap: index
    // 199 gives 0x07.
    for (size_t i = 0; i < key_length; ++i) key[i] = static_cast<char>(0x40 + i);
    hmac_md5_t hmac;
    hmac.set_key(key.data(), static_cast<ptrdiff_t>(key.size()));
    EXPECT_EQ(gcrypt_hmac_md5(key, "challenge text"), hmac_hex(hmac, "challenge text"));
  }
}

TEST(hmac_md5, length_minus_one_takes_the_strlen) {
  hmac_md5_t by_length;
  by_length.set_key("Jefe", 4);
  hmac_md5_t by_strlen;
  // A length of -1 means the text is zero-terminated and gets measured, which works only for keys
  // and data without zero bytes.
  by_strlen.set_key("Jefe", -1);
  const char* data = "what do ya want for nothing?";
  EXPECT_STREQ("750c783e6ab0b503eaa86e310a5db738", by_strlen.compute(data, -1).hex_digest());
  EXPECT_STREQ("750c783e6ab0b503eaa86e310a5db738", by_length.compute(data, 28).hex_digest());
}

TEST(hmac_md5, one_key_serves_many_computations) {
  hmac_md5_t hmac;
  hmac.set_key("Jefe", -1);
  std::string first = hmac_hex(hmac, "what do ya want for nothing?");
  std::string other = hmac_hex(hmac, "something else");
  // The first text is computed again after a different one. Equal results show that compute starts
  // from the key each time and keeps nothing of the previous data.
  std::string again = hmac_hex(hmac, "what do ya want for nothing?");
  EXPECT_EQ("750c783e6ab0b503eaa86e310a5db738", first);
  EXPECT_EQ(first, again);
  EXPECT_EQ(gcrypt_hmac_md5("Jefe", "something else"), other);
}

}  // namespace
