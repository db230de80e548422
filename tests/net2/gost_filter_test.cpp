/*
 * Checks the GOST encrypt and decrypt filters against libgcrypt, so that a mistake made alike in
 * both filters cannot cancel itself out. The peer derives a key and an IV from the key text and
 * two synchro words, and its result is compared with the bytes a filter's transform returns for a
 * request queue. A filter carries its cipher state from one transform to the next, so a test that
 * restarts the stream builds a new filter. The peer restarts on each call and therefore needs the
 * whole stream at once. Further tests cover the synchro exchange, callbacks, empty input, deflate
 * before encryption and slicing.
 */
#include "net2/gost_filter.h"
#include "tests/net2/queue_bytes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "net2/zlib_filter.h"
#include "tests/crypto/gcrypt_reference.h"

namespace {

using net2::request_queue;
typedef request_queue::request request;

using net2_test_n::bytes_of;

// Callers pass temporaries such as plain.substr(at, n), which die at the end of the statement, so
// the request has to hold its own bytes.
request_queue cloned(const std::string& text, request_queue::callback_t callback = request_queue::callback_t()) {
  return request::create_cloned(text.data(), text.size(), std::move(callback));
}

// The same seed gives the same bytes on every run, since the standard fixes mt19937's output.
// Keeping the low 8 bits of each draw lets NUL and bytes above 0x7f occur in the plaintext.
std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// libgcrypt's GOST 28147-89 in CFB as the independent peer: the key is the hash of the key text, the IV the
// synchro words deciphered once, each word little-endian.
class gcrypt_peer {
 public:
  gcrypt_peer(const std::string& key_text, const d_uint32_t* synchro) {
    // The key hash and the gamma come from gost_crypto_t itself; only the CFB stream is computed
    // by libgcrypt.
    gost_crypto_t keyed;
    keyed.set_key(key_text.data(), key_text.size());
    // Byte i is taken from word i / 4, lowest byte first: i = 5 gives bits 8 to 15 of word 1.
    for (int i = 0; i < 32; ++i) key_[i] = static_cast<unsigned char>(keyed.key()[i / 4] >> (8 * (i % 4)));
    d_uint32_t gamma[2];
    keyed.decrypt_block(synchro, gamma);
    for (int i = 0; i < 8; ++i) iv_[i] = static_cast<unsigned char>(gamma[i / 4] >> (8 * (i % 4)));
  }

  std::string decrypt(std::string data) {
    // A new cipher per call restarts at the IV, so data must be the complete stream; a later piece
    // passed alone would decrypt wrongly.
    gcry_cipher_t cipher(GCRY_CIPHER_MODE_CFB, key_);
    cipher.set_iv(iv_);
    cipher.decrypt(reinterpret_cast<unsigned char*>(&data[0]), data.size());
    return data;
  }
  std::string encrypt(std::string data) {
    gcry_cipher_t cipher(GCRY_CIPHER_MODE_CFB, key_);
    cipher.set_iv(iv_);
    cipher.encrypt(reinterpret_cast<unsigned char*>(&data[0]), data.size());
    return data;
  }

 private:
  unsigned char key_[32];
  unsigned char iv_[8];
};

// Runs the plaintext through one encrypt filter cut into requests and transform calls at random points.
std::string encrypt_split(net2::gost_encrypt_filter& filter, const std::string& plain, std::mt19937& rng) {
  // Filter state runs on across the transform calls, so the joined output is one continuous cipher
  // stream.
  std::string out;
  size_t at = 0;
  while (at < plain.size()) {
    request_queue in;
    for (int k = 0; k < 4 && at < plain.size(); ++k) {
      // The length is 0 to 39, so zero-length requests turn up too, and pieces rarely end on the
      // cipher's 8-byte block boundary. A zero draw leaves the position unchanged and the loop
      // draws again.
      const size_t n = std::min<size_t>(rng() % 40, plain.size() - at);
      in.push_back(cloned(plain.substr(at, n)));
      at += n;
    }
    out += bytes_of(filter.transform(in));
  }
  return out;
}

TEST(gost_filter, encrypted_output_decrypts_at_libgcrypt_whatever_the_split) {
  const std::string plain = random_bytes(1500, 1);
  d_uint32_t synchro[2] = {0x01020304, 0xa0b0c0d0};
  gcrypt_peer peer("station password", synchro);
  // Seeded once outside the loop, so each trial continues the sequence and cuts the same plaintext
  // differently.
  std::mt19937 rng(5);
  std::string first;
  for (unsigned trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE(trial);
    // A new filter restarts the stream. With generate false the synchro words stay unchanged,
    // which lets all ten trials start alike.
    net2::gost_encrypt_filter filter("station password", synchro, false);
    const std::string cipher_text = encrypt_split(filter, plain, rng);
    ASSERT_EQ(cipher_text.size(), plain.size());
    EXPECT_NE(cipher_text, plain);
    EXPECT_EQ(peer.decrypt(cipher_text), plain);
    // Trial 0 sets the reference; later trials must produce the identical bytes although their
    // cuts differ.
    if (trial == 0) first = cipher_text;
    EXPECT_EQ(cipher_text, first);
  }
}

TEST(gost_filter, decrypt_filter_reads_libgcrypt_output_in_any_split_and_empties_its_input) {
  const std::string plain = random_bytes(900, 2);
  d_uint32_t synchro[2] = {0xfeedface, 0x12345678};
  const std::string cipher_text = gcrypt_peer("k", synchro).encrypt(plain);
  std::mt19937 rng(9);
  for (unsigned trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE(trial);
    net2::gost_decrypt_filter filter("k", synchro, false);
    std::string out;
    size_t at = 0;
    while (at < cipher_text.size()) {
      const size_t n = std::min<size_t>(rng() % 100, cipher_text.size() - at);
      request_queue in = cloned(cipher_text.substr(at, n));
      // A zero-length request at the end of each queue must neither disturb the keystream nor be
      // left behind in the input.
      in.push_back(cloned(""));
      out += bytes_of(filter.transform(in));
      // Decryption consumes its input queue, whereas encryption leaves it in place.
      EXPECT_TRUE(in.empty());
      at += n;
    }
    EXPECT_EQ(out, plain);
  }
}

TEST(gost_filter, generate_true_sends_the_enciphered_gamma_and_generate_false_leaves_the_words) {
  d_uint32_t words[2] = {0, 0};
  net2::gost_encrypt_filter initiator("secret", words, true);
  // The constructor has overwritten words with the enciphered gamma; this copy is what would
  // travel to the other side.
  const d_uint32_t sent[2] = {words[0], words[1]};
  EXPECT_FALSE(sent[0] == 0 && sent[1] == 0);

  // The other side builds from the words it received; both start from the same gamma.
  d_uint32_t received[2] = {sent[0], sent[1]};
  net2::gost_decrypt_filter responder("secret", received, false);
  EXPECT_EQ(received[0], sent[0]);
  EXPECT_EQ(received[1], sent[1]);

  // 333 bytes are 41 blocks of 8 and 5 bytes more, so the stream ends inside a block.
  const std::string plain = random_bytes(333, 3);
  request_queue in = cloned(plain);
  request_queue encrypted = initiator.transform(in);
  // The peer has to read the encrypted queue first, because the responder's transform empties it.
  EXPECT_EQ(gcrypt_peer("secret", sent).decrypt(bytes_of(encrypted)), plain);
  EXPECT_EQ(bytes_of(responder.transform(encrypted)), plain);

  // Every generating construction draws its own gamma.
  d_uint32_t other[2] = {0, 0};
  net2::gost_encrypt_filter second("secret", other, true);
  EXPECT_FALSE(other[0] == sent[0] && other[1] == sent[1]);
}

TEST(gost_filter, init_with_generate_enciphers_the_contexts_gamma_and_keeps_it) {
  gost_crypto_t context;
  context.set_key("key", 3);
  const d_uint32_t gamma[2] = {0x11111111, 0x22222222};
  context.set_iv(gamma);
  d_uint32_t synchro[2];
  net2::init_gost_crypto(context, synchro, true);
  d_uint32_t expected[2];
  // The expected words are E(K, gamma), computed directly; the follower below gets the gamma back
  // by deciphering them.
  context.encrypt_block(gamma, expected);
  EXPECT_EQ(synchro[0], expected[0]);
  EXPECT_EQ(synchro[1], expected[1]);
  EXPECT_EQ(context.gamma()[0], gamma[0]);
  EXPECT_EQ(context.gamma()[1], gamma[1]);

  gost_crypto_t follower;
  follower.set_key("key", 3);
  net2::init_gost_crypto(follower, synchro, false);
  EXPECT_EQ(follower.gamma()[0], gamma[0]);
  EXPECT_EQ(follower.gamma()[1], gamma[1]);
  EXPECT_EQ(follower.position(), 0u);
}

TEST(gost_filter, encryption_keeps_the_input_with_its_bytes_and_callbacks) {
  d_uint32_t synchro[2] = {1, 2};
  net2::gost_encrypt_filter filter("k", synchro, false);
  std::vector<bool> calls;
  const char constant[] = "constant bytes";
  // The text compared below shows that the array's terminating NUL is not part of the request.
  request_queue in = request::wrap_const_buf(constant, [&](bool sent) { calls.push_back(sent); });
  in.push_back(cloned("more", [&](bool sent) { calls.push_back(sent); }));
  request_queue out = filter.transform(in);
  EXPECT_EQ(bytes_of(in), "constant bytesmore");
  // Callbacks stay with the input requests and the output carries none, so releasing the output
  // must not report anything as sent.
  for (request& r : in) EXPECT_TRUE(r.callback());
  for (request& r : out) EXPECT_FALSE(r.callback());
  EXPECT_TRUE(filter.flush().empty());
  out.clear();
  EXPECT_TRUE(calls.empty());
  // Both requests are marked before the input is released, so each callback must have reported
  // true exactly once by the check below.
  for (request& r : in) r.mark_as_send();
  in.clear();
  EXPECT_EQ(calls, (std::vector<bool>{true, true}));
}

TEST(gost_filter, a_key_with_an_embedded_nul_keys_by_its_part_before_it) {
  d_uint32_t synchro[2] = {7, 8};
  // The explicit length 7 keeps the NUL and "def" in the string; the pointer constructor alone
  // would stop at "abc".
  net2::gost_encrypt_filter filter(std::string("abc\0def", 7), synchro, false);
  // Longer than one block: the first keystream block is E(K, D(K, synchro)), the synchro itself, whatever the key.
  const std::string plain = "payload of more than one block";
  request_queue in = cloned(plain);
  const std::string cipher_text = bytes_of(filter.transform(in));
  EXPECT_EQ(gcrypt_peer("abc", synchro).decrypt(cipher_text), plain);
  EXPECT_NE(gcrypt_peer(std::string("abc\0def", 7), synchro).decrypt(cipher_text).substr(8), plain.substr(8));
}

TEST(gost_filter, empty_queues_and_zero_length_buffers_change_nothing) {
  d_uint32_t synchro[2] = {3, 4};
  net2::gost_encrypt_filter with_empties("k", synchro, false);
  // Built from the same words, so both filters start at the same keystream position and their
  // outputs can be compared.
  net2::gost_encrypt_filter plain_run("k", synchro, false);
  request_queue nothing;
  EXPECT_TRUE(with_empties.transform(nothing).empty());
  request_queue in = cloned("abc");
  in.push_back(cloned(""));
  in.push_back(cloned("defghijk"));
  request_queue out = with_empties.transform(in);
  std::vector<size_t> sizes;
  for (const request& r : out) sizes.push_back(static_cast<boost::asio::const_buffer>(r).size());
  // The empty request keeps its place as an empty output buffer. The 3 bytes before it and the 8
  // after it cross the 8-byte block boundary.
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 0, 8}));
  request_queue reference = cloned("abcdefghijk");
  EXPECT_EQ(bytes_of(out), bytes_of(plain_run.transform(reference)));

  net2::gost_decrypt_filter decrypt("k", synchro, false);
  request_queue none;
  EXPECT_TRUE(decrypt.transform(none).empty());
}

TEST(gost_filter, zlib_then_gost_is_undone_by_libgcrypt_then_zlib) {
  d_uint32_t synchro[2] = {0xabcdef01, 0x23456789};
  net2::zlib_deflate_filter deflater;
  net2::gost_encrypt_filter encrypter("password", synchro, false);
  std::string plain;
  std::string wire;
  for (unsigned i = 0; i < 5; ++i) {
    std::string piece;
    for (unsigned k = 0; k < 50 + i * 30; ++k) piece += "LINE " + std::to_string(k % 7) + "\n";
    plain += piece;
    request_queue in = cloned(piece, [](bool) {});
    request_queue compressed = deflater.transform(in);
    // Only the output of transform is collected and flush is never called, so each transform must
    // already yield everything for its piece.
    wire += bytes_of(encrypter.transform(compressed));
  }
  std::string compressed = gcrypt_peer("password", synchro).decrypt(wire);
  z_stream s;
  // Zeroed allocator fields make zlib use its default allocation functions.
  std::memset(&s, 0, sizeof s);
  inflateInit(&s);
  // The 16 spare bytes let surplus output show up as a size difference instead of being cut off.
  std::string out(plain.size() + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(&compressed[0]);
  s.avail_in = static_cast<uInt>(compressed.size());
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = static_cast<uInt>(out.size());
  // Z_OK and not Z_STREAM_END, because the deflate stream has been flushed but not finished.
  EXPECT_EQ(inflate(&s, Z_SYNC_FLUSH), Z_OK);
  out.resize(out.size() - s.avail_out);
  inflateEnd(&s);
  EXPECT_EQ(out, plain);
}

TEST(gost_filter, slices_fit_a_narrow_length_parameter_and_cover_every_byte) {
  struct case_t {
    size_t size;
    std::vector<size_t> slices;
  };
  // A uint8_t length holds at most 255, so 600 is cut into 255, 255 and 90. Size 0 still gives one
  // call with an empty slice, and 510 divides evenly with no empty slice after it.
  const case_t cases[] = {
      {0, {0}}, {1, {1}}, {255, {255}}, {256, {255, 1}}, {600, {255, 255, 90}}, {510, {255, 255}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<unsigned char> data(c.size);
    std::vector<size_t> seen;
    const unsigned char* expected_start = data.data();
    bool last_seen = false;
    net2::detail::for_each_slice<uint8_t>(data.data(), data.size(), [&](unsigned char* start, uint8_t n, bool last) {
      EXPECT_EQ(start, expected_start);
      // No slice may follow the one flagged last, and the start check above rules out gaps and
      // overlaps.
      EXPECT_FALSE(last_seen);
      expected_start += n;
      seen.push_back(n);
      last_seen = last;
    });
    EXPECT_TRUE(last_seen);
    EXPECT_EQ(seen, c.slices);
  }
}

}  // namespace
