#pragma once

// One signature key pair (or only its public or private half): the text key files, signatures over 256-bit hash
// values, and files that carry their signature in a 108-byte block at their end.
//
// Every number is eight 32-bit words, word 0 the least significant. An object is used by one thread at a time (in
// this system it is filled once by load_pub and afterwards only read by check); it is shared through a shared
// pointer and never copied, since it owns its table. Key-file errors are gost_key_exception; errors of reading,
// writing and mapping files pass through from the file layer unchanged.

#include <cstddef>
#include <string>

#include "crypto/bigint.h"
#include "kern/amtypes.h"
#include "kern/exception.h"

KERN_DECLARE_EXCEPTION(gost_key_exception, d_exception_t);

namespace gost_ec_n {
struct ec_table_t;
}

class gost_signature_t {
 public:
  // The curve's field prime p and group order q, loaded during static initialisation.
  static BIGINT pcurve;
  static BIGINT qcurve;

  // What the object holds: 0 a loaded public key file; 1 public coordinates, or a private key file without the
  // public point; 2 a private key file with the public point, or a key made by create_key.
  enum : int { kind_public_file = 0, kind_one_half = 1, kind_pair = 2 };

  gost_signature_t() = default;
  // A public key from its coordinates; the key id and D stay empty.
  gost_signature_t(const unsigned int* x, const unsigned int* y);
  ~gost_signature_t();
  gost_signature_t(const gost_signature_t&) = delete;
  gost_signature_t& operator=(const gost_signature_t&) = delete;

  // Key files. On an error the object may hold part of the new key: treat it as unusable.
  void load_pri(const char* path);
  void load_pub(const char* path);
  void load_pub_buf(const void* bytes, size_t count);
  // Append the file texts to `out`.
  void pri_as_string(std::string& out) const;
  void pub_as_string(std::string& out) const;
  // Appends "\n", X's 64 digits, "\n" and Y's 64 digits. (The overload with a path writes the public key file.)
  void save_pub(std::string& out) const;
  // Private key: mode 0600, gzip-compressed when asked; public key: mode 0644. Missing directories are created.
  void save_pri(const char* path, bool compressed) const;
  void save_pub(const char* path) const;

  // Makes a new key pair from the process-wide generator; returns the number of attempts. Drops the table.
  size_t create_key();
  // Overwrites D with zeros.
  void clean();

  // 64 hexadecimal digits, eight groups of eight, word 0 first, each group most significant digit first.
  static void unsigned_arr8_from_string(d_uint32_t* words, const char* text, size_t length);
  static void unsigned_arr8_as_string(const d_uint32_t* words, std::string& out);

  // 0 when (r, s) is a valid signature of the hash value under X and Y, else 1.
  int check(const d_uint32_t* hash, const d_uint32_t* r, const d_uint32_t* s) const;
  // The table speeds up repeated checks against one key; it stays valid only while X and Y stay the same, so a user
  // that loads another key calls drop_table or create_table again.
  void create_table();
  // As check, through the table; without a table it is check itself.
  int check_by_table(const d_uint32_t* hash, const d_uint32_t* r, const d_uint32_t* s) const;
  void drop_table();
  // Signs with D; returns the number of nonces drawn.
  size_t sign(const d_uint32_t* hash, d_uint32_t* r, d_uint32_t* s) const;

  enum : int { file_valid = 0, file_unsigned = 1, file_content_changed = 2, file_signature_wrong = 3 };
  // file_valid, file_unsigned (no signature block), file_content_changed (the content does not match the block's
  // hash value) or file_signature_wrong.
  int check_file(const void* bytes, size_t count);
  int check_file(const char* path);
  // Appends a signature block to the file; returns the number of signing attempts. The file is hashed and signed
  // first and the finished block appended in one write, so a failure never leaves a partial block behind.
  size_t sign_file(const char* path);

  int kind() const { return kind_; }
  const char* key_id() const { return key_id_; }
  const d_uint32_t* d() const { return d_; }
  const d_uint32_t* x() const { return x_; }
  const d_uint32_t* y() const { return y_; }
  const d_uint32_t* hash() const { return hash_; }
  const d_uint32_t* r() const { return r_; }
  const d_uint32_t* s() const { return s_; }
  const gost_ec_n::ec_table_t* table() const { return table_; }

 private:
  void set_key_id(const char* text);

  int kind_ = kind_public_file;
  char key_id_[37] = {};
  d_uint32_t d_[8] = {};
  d_uint32_t x_[8] = {};
  d_uint32_t y_[8] = {};
  d_uint32_t hash_[8] = {};
  d_uint32_t r_[8] = {};
  d_uint32_t s_[8] = {};
  gost_ec_n::ec_table_t* table_ = nullptr;  // owned
};
