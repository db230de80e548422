/*
 * Hashes a byte stream in 32-byte blocks. update() gathers loose bytes in partial_ and hands each
 * full block to compress(), which adds it to the running checksum, folds it into hash_ through
 * step() and counts its bits. step() derives four cipher keys from the old hash value and the
 * block, enciphers the four 64-bit quarters of the hash value and lets mix() blend the outcome
 * back in. finish() pads what is left, then runs step() over the bit count and last over the
 * checksum, so a new message needs reset() first.
 */
#include "crypto/gost_hash.h"

#include <cstring>

namespace {

constexpr d_uint32_t c3[8] = {0xff00ff00, 0xff00ff00, 0x00ff00ff, 0x00ff00ff,
                              0x00ffff00, 0xff0000ff, 0x000000ff, 0xff00ffff};

d_uint32_t load_le32(const unsigned char* p) {
  return p[0] | (static_cast<d_uint32_t>(p[1]) << 8) | (static_cast<d_uint32_t>(p[2]) << 16) |
         (static_cast<d_uint32_t>(p[3]) << 24);
}

// A(Y) = (y1 ^ y2), y4, y3, y2 from the most significant 64-bit quarter down.
void transform_a(d_uint32_t* y) {
  // Saved first because the shift below overwrites the two lowest quarters; each quarter is a word
  // pair, low half first.
  const d_uint32_t low0 = y[0] ^ y[2];
  const d_uint32_t low1 = y[1] ^ y[3];
  y[0] = y[2];
  y[1] = y[3];
  y[2] = y[4];
  y[3] = y[5];
  y[4] = y[6];
  y[5] = y[7];
  y[6] = low0;
  y[7] = low1;
}

// Byte 4k + i of P(Y) is byte 8i + k of Y.
void transform_p(const d_uint32_t* y, d_uint32_t* key) {
  for (unsigned k = 0; k < 8; ++k) {
    // For k = 5 the shift is 8 and base is 1, so key[5] collects bytes 5, 13, 21 and 29 of Y, one
    // from each quarter.
    const unsigned shift = 8 * (k & 3);
    const unsigned base = k >> 2;
    key[k] = ((y[base] >> shift) & 0xff) | (((y[2 + base] >> shift) & 0xff) << 8) |
             (((y[4 + base] >> shift) & 0xff) << 16) | (((y[6 + base] >> shift) & 0xff) << 24);
  }
}

void make_keys(const d_uint32_t* h, const d_uint32_t* m, d_uint32_t keys[4][8]) {
  d_uint32_t u[8];
  d_uint32_t v[8];
  d_uint32_t w[8];
  std::memcpy(u, h, sizeof u);
  std::memcpy(v, m, sizeof v);
  for (unsigned j = 0; j < 4; ++j) {
    // Key 0 comes from the plain h ^ m. Each later key moves u on by one A and v by two, and c3
    // enters only for keys[2], after that round's A, so it also carries into keys[3].
    if (j > 0) {
      transform_a(u);
      if (j == 2) {
        for (unsigned i = 0; i < 8; ++i) u[i] ^= c3[i];
      }
      transform_a(v);
      transform_a(v);
    }
    for (unsigned i = 0; i < 8; ++i) w[i] = u[i] ^ v[i];
    transform_p(w, keys[j]);
  }
}

void to_pieces(const d_uint32_t* words, d_uint16_t* pieces) {
  for (unsigned i = 0; i < 8; ++i) {
    pieces[2 * i] = static_cast<d_uint16_t>(words[i]);
    pieces[2 * i + 1] = static_cast<d_uint16_t>(words[i] >> 16);
  }
}

// H := psi^61(H ^ psi(M ^ psi^12(S))) on 16-bit pieces, piece 0 the least significant. psi shifts the value right by
// one piece and puts y1 ^ y2 ^ y3 ^ y4 ^ y13 ^ y16 on top; its powers are linear, so each is written out as the XOR
// of the pieces it draws from (worked out once by iterating psi on the rows of the identity).
void mix(d_uint32_t* words, const d_uint32_t* message, const d_uint32_t* encrypted) {
  d_uint16_t h[16];
  d_uint16_t m[16];
  d_uint16_t s[16];
  d_uint16_t t[16];
  d_uint16_t u[16];
  to_pieces(words, h);
  to_pieces(message, m);
  to_pieces(encrypted, s);

  // psi^12 moves pieces 12 to 15 down to 0 to 3 unchanged; from t[4] up each piece is feedback.
  t[0] = m[0] ^ s[12];
  t[1] = m[1] ^ s[13];
  t[2] = m[2] ^ s[14];
  t[3] = m[3] ^ s[15];
  t[4] = m[4] ^ s[0] ^ s[1] ^ s[2] ^ s[3] ^ s[12] ^ s[15];
  t[5] = m[5] ^ s[0] ^ s[4] ^ s[12] ^ s[13] ^ s[15];
  t[6] = m[6] ^ s[0] ^ s[2] ^ s[3] ^ s[5] ^ s[12] ^ s[13] ^ s[14] ^ s[15];
  t[7] = m[7] ^ s[0] ^ s[2] ^ s[4] ^ s[6] ^ s[12] ^ s[13] ^ s[14];
  t[8] = m[8] ^ s[1] ^ s[3] ^ s[5] ^ s[7] ^ s[13] ^ s[14] ^ s[15];
  t[9] = m[9] ^ s[0] ^ s[1] ^ s[3] ^ s[4] ^ s[6] ^ s[8] ^ s[12] ^ s[14];
  t[10] = m[10] ^ s[1] ^ s[2] ^ s[4] ^ s[5] ^ s[7] ^ s[9] ^ s[13] ^ s[15];
  t[11] = m[11] ^ s[0] ^ s[1] ^ s[5] ^ s[6] ^ s[8] ^ s[10] ^ s[12] ^ s[14] ^ s[15];
  t[12] = m[12] ^ s[0] ^ s[3] ^ s[6] ^ s[7] ^ s[9] ^ s[11] ^ s[12] ^ s[13];
  t[13] = m[13] ^ s[1] ^ s[4] ^ s[7] ^ s[8] ^ s[10] ^ s[12] ^ s[13] ^ s[14];
  t[14] = m[14] ^ s[2] ^ s[5] ^ s[8] ^ s[9] ^ s[11] ^ s[13] ^ s[14] ^ s[15];
  t[15] = m[15] ^ s[0] ^ s[1] ^ s[2] ^ s[6] ^ s[9] ^ s[10] ^ s[14];

  // A single psi: piece i takes t[i + 1], and only the top piece needs the feedback sum.
  u[0] = h[0] ^ t[1];
  u[1] = h[1] ^ t[2];
  u[2] = h[2] ^ t[3];
  u[3] = h[3] ^ t[4];
  u[4] = h[4] ^ t[5];
  u[5] = h[5] ^ t[6];
  u[6] = h[6] ^ t[7];
  u[7] = h[7] ^ t[8];
  u[8] = h[8] ^ t[9];
  u[9] = h[9] ^ t[10];
  u[10] = h[10] ^ t[11];
  u[11] = h[11] ^ t[12];
  u[12] = h[12] ^ t[13];
  u[13] = h[13] ^ t[14];
  u[14] = h[14] ^ t[15];
  u[15] = h[15] ^ t[0] ^ t[1] ^ t[2] ^ t[3] ^ t[12] ^ t[15];

  // h is reused for output here, which works because u already holds everything needed from the
  // old value.
  h[0] = u[1] ^ u[3] ^ u[7] ^ u[10] ^ u[11] ^ u[13] ^ u[14] ^ u[15];
  h[1] = u[0] ^ u[1] ^ u[3] ^ u[4] ^ u[8] ^ u[11] ^ u[14];
  h[2] = u[1] ^ u[2] ^ u[4] ^ u[5] ^ u[9] ^ u[12] ^ u[15];
  h[3] = u[0] ^ u[1] ^ u[5] ^ u[6] ^ u[10] ^ u[12] ^ u[13] ^ u[15];
  h[4] = u[0] ^ u[3] ^ u[6] ^ u[7] ^ u[11] ^ u[12] ^ u[13] ^ u[14] ^ u[15];
  h[5] = u[0] ^ u[2] ^ u[3] ^ u[4] ^ u[7] ^ u[8] ^ u[13] ^ u[14];
  h[6] = u[1] ^ u[3] ^ u[4] ^ u[5] ^ u[8] ^ u[9] ^ u[14] ^ u[15];
  h[7] = u[0] ^ u[1] ^ u[3] ^ u[4] ^ u[5] ^ u[6] ^ u[9] ^ u[10] ^ u[12];
  h[8] = u[1] ^ u[2] ^ u[4] ^ u[5] ^ u[6] ^ u[7] ^ u[10] ^ u[11] ^ u[13];
  h[9] = u[2] ^ u[3] ^ u[5] ^ u[6] ^ u[7] ^ u[8] ^ u[11] ^ u[12] ^ u[14];
  h[10] = u[3] ^ u[4] ^ u[6] ^ u[7] ^ u[8] ^ u[9] ^ u[12] ^ u[13] ^ u[15];
  h[11] = u[0] ^ u[1] ^ u[2] ^ u[3] ^ u[4] ^ u[5] ^ u[7] ^ u[8] ^ u[9] ^ u[10] ^ u[12] ^ u[13] ^ u[14] ^ u[15];
  h[12] = u[0] ^ u[4] ^ u[5] ^ u[6] ^ u[8] ^ u[9] ^ u[10] ^ u[11] ^ u[12] ^ u[13] ^ u[14];
  h[13] = u[1] ^ u[5] ^ u[6] ^ u[7] ^ u[9] ^ u[10] ^ u[11] ^ u[12] ^ u[13] ^ u[14] ^ u[15];
  h[14] = u[0] ^ u[1] ^ u[3] ^ u[6] ^ u[7] ^ u[8] ^ u[10] ^ u[11] ^ u[13] ^ u[14];
  h[15] = u[1] ^ u[2] ^ u[4] ^ u[7] ^ u[8] ^ u[9] ^ u[11] ^ u[12] ^ u[14] ^ u[15];

  for (unsigned i = 0; i < 8; ++i) words[i] = h[2 * i] | (static_cast<d_uint32_t>(h[2 * i + 1]) << 16);
}

}  // namespace

void gost_hash_t::step(d_uint32_t* h, const d_uint32_t* m) {
  d_uint32_t keys[4][8];
  // Must come before mix(), which overwrites h; mix() itself still needs the old value too.
  make_keys(h, m, keys);
  // The four quarters are enciphered together: they do not depend on each other.
  d_uint32_t n1[4];
  d_uint32_t n2[4];
  for (unsigned i = 0; i < 4; ++i) {
    n1[i] = h[2 * i];
    n2[i] = h[2 * i + 1];
  }
  gost_crypto_t::encrypt_lanes<4>([&keys](size_t lane, unsigned j) { return keys[lane][j]; }, n1, n2);
  d_uint32_t s[8];
  // The halves go back crosswise: n2 becomes the low word of each quarter and n1 the high word.
  for (unsigned i = 0; i < 4; ++i) {
    s[2 * i] = n2[i];
    s[2 * i + 1] = n1[i];
  }
  mix(h, m, s);
}

void gost_hash_t::reset() { *this = gost_hash_t(); }

void gost_hash_t::update(const void* bytes, size_t count) {
  // Callers may pass a null pointer with a zero count; leaving here keeps it away from memcpy.
  if (count == 0) return;
  const unsigned char* input = static_cast<const unsigned char*>(bytes);
  if (partial_count_ > 0) {
    // With 20 bytes held and 50 arriving, 12 complete the held block, 32 are compressed straight
    // from the input and 6 are kept.
    const size_t taken = count < 32 - partial_count_ ? count : 32 - partial_count_;
    std::memcpy(partial_ + partial_count_, input, taken);
    partial_count_ += static_cast<d_uint32_t>(taken);
    input += taken;
    count -= taken;
    // Still short of a block: going on would reset partial_count_ to the remaining count, 0, and
    // lose the held bytes.
    if (partial_count_ < 32) return;
    compress(partial_, 256);
    partial_count_ = 0;
  }
  for (; count >= 32; count -= 32, input += 32) compress(input, 256);
  if (count > 0) std::memcpy(partial_, input, count);
  partial_count_ = static_cast<d_uint32_t>(count);
}

// The peers' checksum: a word whose addition wraps round to exactly the message word passes no carry on, where a
// true 256-bit sum would. Changing it would change every key and every file hash shared with them.
void gost_hash_t::add_to_sum(const d_uint32_t* m) {
  d_uint32_t carry = 0;
  for (unsigned i = 0; i < 8; ++i) {
    const d_uint32_t sum = m[i] + sum_[i] + carry;
    sum_[i] = sum;
    // With m[i] = 5, sum_[i] = 0xffffffff and carry 1, sum is 5 again and the carry becomes 0. A
    // carry out of word 7 is dropped.
    carry = m[i] > sum ? 1 : 0;
  }
}

void gost_hash_t::compress(const unsigned char* block, d_uint32_t bits) {
  d_uint32_t m[8];
  for (unsigned i = 0; i < 8; ++i) m[i] = load_le32(block + 4 * i);
  add_to_sum(m);
  step(hash_, m);
  length_[0] += bits;
  // A sum below its addend means the low word wrapped: 0xffffff00 + 256 gives 0, so word 1 goes
  // up.
  if (length_[0] < bits) ++length_[1];
}

void gost_hash_t::finish() {
  if (partial_count_ > 0) {
    std::memset(partial_ + partial_count_, 0, 32 - partial_count_);
    // The padded block is hashed and summed whole, but only real bits are counted: 5 leftover
    // bytes add 40. An empty message or one ending on a block boundary gets no padding block.
    compress(partial_, partial_count_ * 8);
  }
  // These call step() directly, since compress() would alter the length and checksum being folded
  // in. The order, length before checksum, decides the result.
  step(hash_, length_);
  step(hash_, sum_);
}

void gost_hash_t::result(d_uint32_t* words) {
  finish();
  std::memcpy(words, hash_, sizeof hash_);
}

void gost_hash_t::result_bytes(unsigned char* bytes) {
  finish();
  for (unsigned i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(hash_[i / 4] >> (8 * (i % 4)));
}
