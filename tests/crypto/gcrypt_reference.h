#pragma once

// libgcrypt as the independent reference of the cryptography tests: the same substitution table in its GOST cipher
// and hash, and GOST signature verification on an explicit curve.

#include <gcrypt.h>

#include <cstdio>
#include <string>

#include "crypto/bigint.h"

inline void init_gcrypt() {
  static const bool ready = [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

// Owns one libgcrypt cipher handle.
class gcry_cipher_t {
 public:
  gcry_cipher_t(int mode, const unsigned char* key) {
    init_gcrypt();
    gcry_cipher_open(&handle_, GCRY_CIPHER_GOST28147, mode, 0);
    gcry_cipher_setkey(handle_, key, 32);
  }
  ~gcry_cipher_t() { gcry_cipher_close(handle_); }
  gcry_cipher_t(const gcry_cipher_t&) = delete;
  gcry_cipher_t& operator=(const gcry_cipher_t&) = delete;

  void set_iv(const unsigned char* iv) { gcry_cipher_setiv(handle_, iv, 8); }
  void encrypt(unsigned char* data, size_t length) { gcry_cipher_encrypt(handle_, data, length, nullptr, 0); }
  void decrypt(unsigned char* data, size_t length) { gcry_cipher_decrypt(handle_, data, length, nullptr, 0); }

 private:
  gcry_cipher_hd_t handle_ = nullptr;
};

inline std::string gcry_gost_hash(const void* data, size_t length) {
  init_gcrypt();
  unsigned char digest[32];
  gcry_md_hash_buffer(GCRY_MD_GOSTR3411_94, digest, data, length);
  return std::string(reinterpret_cast<const char*>(digest), 32);
}

// A 256-bit number as the 64 upper-case hex digits libgcrypt's S-expressions take.
inline std::string gcry_hex(const BIGINT& n) {
  std::string out;
  char group[9];
  for (int i = 7; i >= 0; --i) {
    std::snprintf(group, sizeof group, "%08X", n.word(i));
    out += group;
  }
  return out;
}
