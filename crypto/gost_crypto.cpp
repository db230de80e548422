/*
 * Keys a cipher context from the hash of a text, draws a random feedback register, and chains
 * two-word blocks into a MAC.
 */
#include "crypto/gost_crypto.h"

#include "crypto/gost_hash.h"
#include "kern/random.h"

void gost_crypto_t::set_key(const void* text, size_t length) {
  gost_hash_t hash;
  hash.update(text, length);
  hash.result(key_);
  position_ = 0;
}

void gost_crypto_t::random_iv() {
  gamma_[0] = sysrnd.next();
  gamma_[1] = sysrnd.next();
}

void gost_crypto_t::mac(const d_uint32_t* blocks, size_t count, d_uint32_t* result) const {
  d_uint32_t n1 = 0;
  d_uint32_t n2 = 0;
  for (size_t i = 0; i < count; ++i) {
    n1 ^= blocks[2 * i];
    n2 ^= blocks[2 * i + 1];
    // Each call runs eight rounds with key words 0 to 7, making 16 per block.
    forward_8(one_key_t{key_}, &n1, &n2, std::make_index_sequence<1>());
    forward_8(one_key_t{key_}, &n1, &n2, std::make_index_sequence<1>());
  }
  result[0] = n1;
  result[1] = n2;
}
