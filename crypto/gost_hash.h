#pragma once

// GOST R 34.11-94 over a byte stream, with the initial hash value 0 and the cipher's substitution table. Its results
// must be bit-identical to the peers' (keys made from passwords, signed files), so the word and byte order, the
// checksum's carry rule and the length counter below are part of the format.
//
// An object belongs to one user at a time and lives on the caller's stack: nothing here allocates or raises.

#include <cstddef>

#include "crypto/gost_crypto.h"
#include "kern/amtypes.h"

class gost_hash_t {
 public:
  // The cipher's byte tables, placed and rotated: f(x) is the XOR of one lookup per byte of x.
  static constexpr const gost_tables_n::word_table_t& gost_sbox_1 = gost_crypto_t::sbox_1;
  static constexpr const gost_tables_n::word_table_t& gost_sbox_2 = gost_crypto_t::sbox_2;
  static constexpr const gost_tables_n::word_table_t& gost_sbox_3 = gost_crypto_t::sbox_3;
  static constexpr const gost_tables_n::word_table_t& gost_sbox_4 = gost_crypto_t::sbox_4;

  // Starts a new message.
  void reset();
  // Feeds message bytes; any slicing of a message gives the same result.
  void update(const void* bytes, size_t count);
  // Finish the message and give the hash value, word 0 (least significant) first. Finishing changes the object for
  // good: a second call without reset() gives another value.
  void result(d_uint32_t* words);
  // The same value as 32 bytes: word 0 first, each word least significant byte first.
  void result_bytes(unsigned char* bytes);

  // The step function on the hash value `h` (in and out) with the block `m`.
  static void step(d_uint32_t* h, const d_uint32_t* m);

 private:
  void compress(const unsigned char* block, d_uint32_t bits);
  void add_to_sum(const d_uint32_t* m);
  void finish();

  d_uint32_t sum_[8] = {};
  d_uint32_t hash_[8] = {};
  // Only words 0 and 1 (a 64-bit bit count) ever change; the whole is the length block of finish().
  d_uint32_t length_[8] = {};
  d_uint32_t partial_count_ = 0;
  unsigned char partial_[32] = {};
};
