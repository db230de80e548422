#pragma once

// GOST 28147-89 with a 256-bit key: one-block encryption, byte-wise cipher feedback with a 64-bit register, and the
// 16-round MAC. The key is always the GOST R 34.11-94 hash of a key text (set_key).
//
// A context is a plain value with no lock: one user, one thread at a time. Nothing here raises or allocates.
// The block and feedback operations are defined here so that the stream filters and the cache scrambler compile them
// inline; any slicing of a stream gives the same bytes, since the whole state is the gamma and the position.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "kern/amtypes.h"

namespace gost_tables_n {

using row_t = std::array<d_uint8_t, 16>;
using byte_table_t = std::array<d_uint8_t, 256>;
using word_table_t = std::array<d_uint32_t, 256>;

// Substitutes a whole byte through two rows at once: `high` for its upper four bits, `low` for its lower four.
constexpr byte_table_t expand_rows(const row_t& high, const row_t& low) {
  byte_table_t table{};
  for (unsigned i = 0; i < 256; ++i) table[i] = static_cast<d_uint8_t>((high[i >> 4] << 4) | low[i & 15]);
  return table;
}

constexpr d_uint32_t rotl11(d_uint32_t x) { return (x << 11) | (x >> 21); }

// The byte table placed at bit `shift` of a word and already rotated as the round function rotates it, so a round
// needs four lookups and three XORs.
constexpr word_table_t widen(const byte_table_t& bytes, unsigned shift) {
  word_table_t table{};
  for (unsigned i = 0; i < 256; ++i) table[i] = rotl11(static_cast<d_uint32_t>(bytes[i]) << shift);
  return table;
}

}  // namespace gost_tables_n

class gost_crypto_t {
 public:
  // The substitution table shared with the hash: the GOST R 34.11-94 test parameter set. k1 substitutes the least
  // significant four bits of a word, k8 the most significant.
  static constexpr gost_tables_n::row_t k1 = {4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3};
  static constexpr gost_tables_n::row_t k2 = {14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9};
  static constexpr gost_tables_n::row_t k3 = {5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11};
  static constexpr gost_tables_n::row_t k4 = {7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3};
  static constexpr gost_tables_n::row_t k5 = {6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2};
  static constexpr gost_tables_n::row_t k6 = {4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14};
  static constexpr gost_tables_n::row_t k7 = {13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12};
  static constexpr gost_tables_n::row_t k8 = {1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12};

  // Built by the compiler, so they are ready before any static initialiser of any unit can use them.
  static constexpr gost_tables_n::byte_table_t k87 = gost_tables_n::expand_rows(k8, k7);
  static constexpr gost_tables_n::byte_table_t k65 = gost_tables_n::expand_rows(k6, k5);
  static constexpr gost_tables_n::byte_table_t k43 = gost_tables_n::expand_rows(k4, k3);
  static constexpr gost_tables_n::byte_table_t k21 = gost_tables_n::expand_rows(k2, k1);

  // k21..k87 at their byte's place in a word, rotated; the hash's gost_sbox_1..4 are these same tables. They lie
  // in one array so that a round addresses all four from one base register.
  static constexpr std::array<gost_tables_n::word_table_t, 4> sboxes = {
      gost_tables_n::widen(k21, 0), gost_tables_n::widen(k43, 8), gost_tables_n::widen(k65, 16),
      gost_tables_n::widen(k87, 24)};
  static constexpr const gost_tables_n::word_table_t& sbox_1 = sboxes[0];
  static constexpr const gost_tables_n::word_table_t& sbox_2 = sboxes[1];
  static constexpr const gost_tables_n::word_table_t& sbox_3 = sboxes[2];
  static constexpr const gost_tables_n::word_table_t& sbox_4 = sboxes[3];

  // The GOST round function: substitution of the eight nibbles, then rotation left by 11.
  [[gnu::always_inline]] static d_uint32_t f(d_uint32_t x) {
    return sbox_1[x & 0xff] ^ sbox_2[(x >> 8) & 0xff] ^ sbox_3[(x >> 16) & 0xff] ^ sbox_4[x >> 24];
  }

  // Every lane under the same eight key words.
  struct one_key_t {
    const d_uint32_t* words;
    d_uint32_t operator()(size_t, unsigned j) const { return words[j]; }
  };

  // Enciphers `lanes` independent blocks together, round by round, so that the core overlaps their table lookups
  // instead of waiting on one chain of 32 rounds after the other. Lane i starts from word 0 in n1[i] and word 1 in
  // n2[i] and ends with output word 0 in n2[i] and output word 1 in n1[i]; its key word j is key(i, j).
  template <size_t lanes, typename key_of>
  [[gnu::always_inline]] static void encrypt_lanes(const key_of& key, d_uint32_t* n1, d_uint32_t* n2) {
    constexpr auto all = std::make_index_sequence<lanes>();
    forward_8(key, n1, n2, all);
    forward_8(key, n1, n2, all);
    forward_8(key, n1, n2, all);
    backward_8(key, n1, n2, all);
  }

  // Enciphers one block {word 0, word 1} with the eight key words.
  static void encrypt_with(const d_uint32_t* key, const d_uint32_t* in, d_uint32_t* out) {
    d_uint32_t n1 = in[0];
    d_uint32_t n2 = in[1];
    encrypt_lanes<1>(one_key_t{key}, &n1, &n2);
    out[0] = n2;
    out[1] = n1;
  }

  static void decrypt_with(const d_uint32_t* key, const d_uint32_t* in, d_uint32_t* out) {
    constexpr auto one = std::make_index_sequence<1>();
    const one_key_t k{key};
    d_uint32_t n1 = in[0];
    d_uint32_t n2 = in[1];
    forward_8(k, &n1, &n2, one);
    backward_8(k, &n1, &n2, one);
    backward_8(k, &n1, &n2, one);
    backward_8(k, &n1, &n2, one);
    out[0] = n2;
    out[1] = n1;
  }

  // key := hash of the key text; position := 0; the gamma is kept.
  void set_key(const void* text, size_t length);

  // gamma := the two words; position := 0.
  void set_iv(const d_uint32_t* iv) {
    gamma_[0] = iv[0];
    gamma_[1] = iv[1];
    position_ = 0;
  }

  // gamma := two values of the process-wide generator; the position is kept.
  void random_iv();

  void encrypt_block(const d_uint32_t* in, d_uint32_t* out) const { encrypt_with(key_, in, out); }
  void decrypt_block(const d_uint32_t* in, d_uint32_t* out) const { decrypt_with(key_, in, out); }

  // Source and destination may be the same buffer. A new gamma block is made only when a byte needs it.
  void cfb_b_encrypt(const unsigned char* source, unsigned char* destination, size_t length) {
    feed<true>(source, destination, length);
  }
  void cfb_b_decrypt(const unsigned char* source, unsigned char* destination, size_t length) {
    feed<false>(source, destination, length);
  }

  // The MAC of `count` blocks (two words each, lower word first) into result[0..1]; the context is not changed.
  void mac(const d_uint32_t* blocks, size_t count, d_uint32_t* result) const;

  const d_uint32_t* key() const { return key_; }
  const d_uint32_t* gamma() const { return gamma_; }
  d_uint32_t position() const { return position_; }

 private:
  // One round on every lane: y ^= f(x + K), K being the lane's key word j. The rounds are forced inline: as calls
  // the lanes' words would pass through memory, and the overlap of the lanes is the point.
  template <typename key_of, size_t... lane>
  [[gnu::always_inline]] static void round(const key_of& key, unsigned j, const d_uint32_t* x, d_uint32_t* y,
                                           std::index_sequence<lane...>) {
    ((y[lane] ^= f(x[lane] + key(lane, j))), ...);
  }

  // Two rounds per key word pair: N2 ^= f(N1 + K) first, then N1 ^= f(N2 + K).
  template <typename key_of, typename lanes_t>
  [[gnu::always_inline]] static void forward_8(const key_of& k, d_uint32_t* n1, d_uint32_t* n2, lanes_t lanes) {
    round(k, 0, n1, n2, lanes);
    round(k, 1, n2, n1, lanes);
    round(k, 2, n1, n2, lanes);
    round(k, 3, n2, n1, lanes);
    round(k, 4, n1, n2, lanes);
    round(k, 5, n2, n1, lanes);
    round(k, 6, n1, n2, lanes);
    round(k, 7, n2, n1, lanes);
  }
  template <typename key_of, typename lanes_t>
  [[gnu::always_inline]] static void backward_8(const key_of& k, d_uint32_t* n1, d_uint32_t* n2, lanes_t lanes) {
    round(k, 7, n1, n2, lanes);
    round(k, 6, n2, n1, lanes);
    round(k, 5, n1, n2, lanes);
    round(k, 4, n2, n1, lanes);
    round(k, 3, n1, n2, lanes);
    round(k, 2, n2, n1, lanes);
    round(k, 1, n1, n2, lanes);
    round(k, 0, n2, n1, lanes);
  }

  void set_gamma_bytes(d_uint64_t bytes) {
    gamma_[0] = static_cast<d_uint32_t>(bytes);
    gamma_[1] = static_cast<d_uint32_t>(bytes >> 32);
  }

  static d_uint64_t load_le64(const unsigned char* p) {
    d_uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
  }
  static void store_le64(unsigned char* p, d_uint64_t value) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
  }

  // One byte at the position; `encrypting` decides whether the output or the input is fed back.
  template <bool encrypting>
  void feed_byte(unsigned char in, unsigned char& out) {
    if (position_ == 0) encrypt_block(gamma_, gamma_);
    const unsigned shift = 8 * (position_ & 3);
    d_uint32_t& word = gamma_[position_ >> 2];
    const unsigned char c = static_cast<unsigned char>(in ^ (word >> shift));
    out = c;
    word = (word & ~(0xffu << shift)) | (static_cast<d_uint32_t>(encrypting ? c : in) << shift);
    position_ = (position_ + 1) & 7;
  }

  // Deciphering knows every gamma block in advance (the gamma, then each ciphertext block), so this many blocks
  // are enciphered together.
  static constexpr size_t decrypt_lanes = 8;

  // decrypt_lanes whole blocks from position 0. All of the ciphertext is read before any plain text is written, so
  // the buffers may be the same.
  void decrypt_lanes_at(const unsigned char* source, unsigned char* destination) {
    d_uint64_t in[decrypt_lanes];
    d_uint32_t n1[decrypt_lanes];
    d_uint32_t n2[decrypt_lanes];
    for (size_t i = 0; i < decrypt_lanes; ++i) in[i] = load_le64(source + 8 * i);
    n1[0] = gamma_[0];
    n2[0] = gamma_[1];
    for (size_t i = 1; i < decrypt_lanes; ++i) {
      n1[i] = static_cast<d_uint32_t>(in[i - 1]);
      n2[i] = static_cast<d_uint32_t>(in[i - 1] >> 32);
    }
    encrypt_lanes<decrypt_lanes>(one_key_t{key_}, n1, n2);
    for (size_t i = 0; i < decrypt_lanes; ++i) {
      store_le64(destination + 8 * i, in[i] ^ (n2[i] | (static_cast<d_uint64_t>(n1[i]) << 32)));
    }
    set_gamma_bytes(in[decrypt_lanes - 1]);
  }

  // Whole blocks from position 0: the same steps as eight single bytes, done a word at a time. The gamma stays in
  // registers for the whole run; the caller's buffers could alias it in memory.
  template <bool encrypting>
  void feed_blocks(const unsigned char* source, unsigned char* destination, size_t blocks) {
    d_uint32_t n1 = gamma_[0];
    d_uint32_t n2 = gamma_[1];
    for (; blocks > 0; --blocks, source += 8, destination += 8) {
      encrypt_lanes<1>(one_key_t{key_}, &n1, &n2);
      // Word by word: the next block's first round needs only output word 0, which the last round but one
      // finished, so it overlaps the last round of this block.
      const d_uint64_t in = load_le64(source);
      const d_uint32_t out0 = static_cast<d_uint32_t>(in) ^ n2;
      const d_uint32_t out1 = static_cast<d_uint32_t>(in >> 32) ^ n1;
      store_le64(destination, out0 | (static_cast<d_uint64_t>(out1) << 32));
      n1 = encrypting ? out0 : static_cast<d_uint32_t>(in);
      n2 = encrypting ? out1 : static_cast<d_uint32_t>(in >> 32);
    }
    gamma_[0] = n1;
    gamma_[1] = n2;
  }

  template <bool encrypting>
  void feed(const unsigned char* source, unsigned char* destination, size_t length) {
    while (length > 0 && position_ != 0) {
      feed_byte<encrypting>(*source++, *destination++);
      --length;
    }
    constexpr size_t lanes_size = 8 * decrypt_lanes;
    for (; !encrypting && length >= lanes_size; length -= lanes_size, source += lanes_size, destination += lanes_size) {
      decrypt_lanes_at(source, destination);
    }
    const size_t blocks = length / 8;
    feed_blocks<encrypting>(source, destination, blocks);
    source += 8 * blocks;
    destination += 8 * blocks;
    length -= 8 * blocks;
    while (length > 0) {
      feed_byte<encrypting>(*source++, *destination++);
      --length;
    }
  }

  // Zero until keyed, so an unkeyed context is at least deterministic.
  d_uint32_t key_[8] = {};
  d_uint32_t gamma_[2] = {};
  d_uint32_t position_ = 0;
};
