#pragma once

// MD5 (RFC 1321) behind the library's hash interface, and HMAC-MD5 (RFC 2104) built from three MD5 states.
// Objects are used by one thread at a time; nothing here raises.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kern/amtypes.h"
#include "kern/common.h"
#include "kern/lstr.h"

class if_hash_t : public virtual if_root_t {
 public:
  virtual void init() = 0;
  virtual void update(lstr_t bytes) = 0;
  virtual void final() = 0;
  // The binary digest; all zero until final().
  virtual const unsigned char* digest() const = 0;
  // Lower-case hex digest; an empty text until final().
  virtual const char* hex_digest() = 0;
};

class md5_t : public if_hash_t {
 public:
  static constexpr size_t digest_size = 16;
  static constexpr size_t block_size = 64;

  md5_t();

  // Starts a new hash; the only way out of the finished state.
  void init() override;
  // Hashes the bytes; a slice of length 0 changes nothing.
  void update(lstr_t bytes) override;
  // Pads and closes the hash and stores the digest. The context is kept: call init() to start again.
  void final() override;
  const unsigned char* digest() const override { return digest_; }
  // Made at the first request after final() and kept until init().
  const char* hex_digest() override;

  // Hashes everything fread returns, in blocks of 1024 bytes. Read errors are left on the stream for the caller.
  void update_from_stream(FILE* stream);

 private:
  // Whole blocks are hashed where they lie; only a block's head or tail is gathered in buffer_.
  void update_bytes(const unsigned char* bytes, size_t length);

  uint32_t state_[4];
  uint32_t bit_count_[2];  // low word, high word
  size_t buffered_;
  unsigned char buffer_[block_size];
  unsigned char digest_[digest_size];
  char hex_[2 * digest_size + 1];
  bool finished_;
};

// Keyed once with set_key(); any number of compute() calls then reuse the prepared inner and outer states.
class hmac_md5_t : public virtual if_root_t {
 public:
  // A length of -1 in either call takes the strlen of a NUL-terminated text.

  // Keys longer than a block are replaced by their MD5 digest, as RFC 2104 asks.
  void set_key(const char* key, ptrdiff_t length);
  // Returns the finished result hash; it stays valid until the next compute() on this object.
  md5_t& compute(const char* data, ptrdiff_t length);

 private:
  md5_t inner_;
  md5_t outer_;
  md5_t result_;
};
