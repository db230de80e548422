#include "kern/md5.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kern/callstack.h"

namespace {

constexpr uint32_t initial_state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Per-step shift amounts and additive constants of the four rounds (RFC 1321, section 3.4).
constexpr int shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The message word each step adds (RFC 1321, section 3.4).
constexpr int word_index(int step) {
  switch (step / 16) {
    case 0: return step;
    case 1: return (5 * step + 1) % 16;
    case 2: return (3 * step + 5) % 16;
    default: return (7 * step) % 16;
  }
}

template <int count>
uint32_t rotate_left(uint32_t value) {
  return (value << count) | (value >> (32 - count));
}

uint32_t load_le32(const unsigned char* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

void store_le32(uint32_t value, unsigned char* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Step n of a block, with its shift, constant and word index fixed at compile time. The four state words change
// roles every step: step n writes v[-n mod 4] and reads the three after it. The message word and the constant
// are added first, and each round's function is arranged so that as much of it as possible waits only for the
// older words c and d: only what needs b, the word of the step before, sits on the chain from step to step.
template <int n>
void md5_step(uint32_t* v, const unsigned char* block) {
  uint32_t& a = v[(64 - n) % 4];
  const uint32_t b = v[(65 - n) % 4];
  const uint32_t c = v[(66 - n) % 4];
  const uint32_t d = v[(67 - n) % 4];
  a += load_le32(block + 4 * word_index(n)) + sines[n];
  if constexpr (n < 16) {
    a += d ^ (b & (c ^ d));
  } else if constexpr (n < 32) {
    // (b & d) | (c & ~d): the two halves share no bit, so they can be added one after the other.
    a += c & ~d;
    a += b & d;
  } else if constexpr (n < 48) {
    a += b ^ (c ^ d);
  } else {
    a += c ^ (b | ~d);
  }
  a = rotate_left<shifts[n]>(a) + b;
}

// Hashes `count` whole blocks where they lie; the 64 steps of a block are the pack n, unrolled.
template <int... n>
void compress_blocks(uint32_t* state, const unsigned char* blocks, size_t count, std::integer_sequence<int, n...>) {
  for (; count > 0; --count, blocks += md5_t::block_size) {
    uint32_t v[4] = {state[0], state[1], state[2], state[3]};
    (md5_step<n>(v, blocks), ...);
    for (int i = 0; i < 4; ++i) state[i] += v[i];
  }
}

void compress_blocks(uint32_t* state, const unsigned char* blocks, size_t count) {
  compress_blocks(state, blocks, count, std::make_integer_sequence<int, 64>());
}

size_t text_or_given_length(const char* text, ptrdiff_t length) {
  return length < 0 ? strlen(text) : static_cast<size_t>(length);
}

// lstr_t holds a 32-bit length, so longer inputs are fed in slices.
void feed(md5_t& hash, const char* bytes, size_t length) {
  constexpr size_t max_slice = 0x80000000u;
  while (length > 0) {
    size_t slice = std::min(length, max_slice);
    hash.update(lstr_t(static_cast<d_uint32_t>(slice), bytes));
    bytes += slice;
    length -= slice;
  }
}

}  // namespace

md5_t::md5_t() { init(); }

void md5_t::init() {
  KERN_CATCH_POINT();
  std::copy(std::begin(initial_state), std::end(initial_state), state_);
  bit_count_[0] = bit_count_[1] = 0;
  buffered_ = 0;
  memset(buffer_, 0, sizeof buffer_);
  memset(digest_, 0, sizeof digest_);
  hex_[0] = '\0';
  finished_ = false;
}

void md5_t::update(lstr_t bytes) {
  KERN_CATCH_POINT();
  update_bytes(reinterpret_cast<const unsigned char*>(bytes.data), bytes.length);
}

void md5_t::update_bytes(const unsigned char* bytes, size_t length) {
  uint64_t bits = (uint64_t(bit_count_[1]) << 32 | bit_count_[0]) + uint64_t(length) * 8;
  bit_count_[0] = static_cast<uint32_t>(bits);
  bit_count_[1] = static_cast<uint32_t>(bits >> 32);
  if (length == 0) return;

  if (buffered_ > 0) {
    const size_t taken = std::min(length, block_size - buffered_);
    memcpy(buffer_ + buffered_, bytes, taken);
    buffered_ += taken;
    bytes += taken;
    length -= taken;
    if (buffered_ < block_size) return;
    compress_blocks(state_, buffer_, 1);
    buffered_ = 0;
  }
  const size_t whole = length / block_size;
  compress_blocks(state_, bytes, whole);
  bytes += whole * block_size;
  length -= whole * block_size;
  if (length > 0) memcpy(buffer_, bytes, length);
  buffered_ = length;
}

void md5_t::final() {
  KERN_CATCH_POINT();
  unsigned char length_bytes[8];
  store_le32(bit_count_[0], length_bytes);
  store_le32(bit_count_[1], length_bytes + 4);

  // Pad with 0x80 and zeros up to 56 bytes modulo 64, then the bit count; the padding must not count itself.
  static const unsigned char padding[block_size] = {0x80};
  size_t pad_length = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
  uint32_t saved_count[2] = {bit_count_[0], bit_count_[1]};
  update_bytes(padding, pad_length);
  update_bytes(length_bytes, sizeof length_bytes);
  bit_count_[0] = saved_count[0];
  bit_count_[1] = saved_count[1];

  for (int i = 0; i < 4; ++i) store_le32(state_[i], digest_ + 4 * i);
  finished_ = true;
}

const char* md5_t::hex_digest() {
  KERN_CATCH_POINT();
  if (!finished_) return "";
  if (hex_[0] == '\0') {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < digest_size; ++i) {
      hex_[2 * i] = digits[digest_[i] >> 4];
      hex_[2 * i + 1] = digits[digest_[i] & 0x0f];
    }
    hex_[2 * digest_size] = '\0';
  }
  return hex_;
}

void md5_t::update_from_stream(FILE* stream) {
  KERN_CATCH_POINT();
  unsigned char block[1024];
  size_t got;
  while ((got = fread(block, 1, sizeof block, stream)) > 0) update_bytes(block, got);
}

void hmac_md5_t::set_key(const char* key, ptrdiff_t length) {
  KERN_CATCH_POINT();
  unsigned char padded_key[md5_t::block_size] = {};
  size_t key_length = text_or_given_length(key, length);
  if (key_length > md5_t::block_size) {
    md5_t key_hash;
    feed(key_hash, key, key_length);
    key_hash.final();
    memcpy(padded_key, key_hash.digest(), md5_t::digest_size);
  } else if (key_length > 0) {
    memcpy(padded_key, key, key_length);
  }

  unsigned char inner_pad[md5_t::block_size];
  unsigned char outer_pad[md5_t::block_size];
  for (size_t i = 0; i < md5_t::block_size; ++i) {
    inner_pad[i] = padded_key[i] ^ 0x36;
    outer_pad[i] = padded_key[i] ^ 0x5c;
  }
  feed(inner_, reinterpret_cast<const char*>(inner_pad), sizeof inner_pad);
  feed(outer_, reinterpret_cast<const char*>(outer_pad), sizeof outer_pad);
}

md5_t& hmac_md5_t::compute(const char* data, ptrdiff_t length) {
  KERN_CATCH_POINT();
  md5_t inner = inner_;
  feed(inner, data, text_or_given_length(data, length));
  inner.final();

  result_ = outer_;
  feed(result_, reinterpret_cast<const char*>(inner.digest()), md5_t::digest_size);
  result_.final();
  return result_;
}
