#include "crypto/gost_sign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "crypto/gost_ec.h"
#include "crypto/gost_hash.h"
#include "kern/callstack.h"
#include "kern/file_io.h"
#include "kern/lstr.h"
#include "kern/mmap_file.h"
#include "kern/number.h"
#include "kern/random.h"
#include "kern/uuid.h"

namespace {

const char private_header[] = "; Quelt (R) Private key file\n; Do not edit!\n";
const char public_header[] = "; Quelt (R) Public key file\n; Do not edit!\n";
const char trailer[] = "\n; ***EOF***\n";
constexpr size_t private_header_size = sizeof private_header - 1;
constexpr size_t public_header_size = sizeof public_header - 1;
constexpr size_t trailer_size = sizeof trailer - 1;

constexpr size_t key_id_size = 36;
constexpr size_t number_digits = 64;
constexpr size_t private_body_short = 101;
constexpr size_t private_body_long = 231;
constexpr size_t public_body = 166;

constexpr size_t block_size = 108;
const unsigned char start_marker[4] = {0x54, 0x53, 0x4F, 0x47};
const unsigned char ones_marker[4] = {0x01, 0x01, 0x01, 0x01};
const unsigned char end_marker[4] = {0x47, 0x4F, 0x53, 0x54};

// The body between a header and the trailer, or false when the text does not start with the header, end with the
// trailer and leave a body of one of the allowed sizes.
bool find_body(const char* text, size_t size, const char* header, size_t header_size, size_t body_a, size_t body_b,
               const char** body, size_t* body_size) {
  if (size < header_size + trailer_size) return false;
  if (std::memcmp(text, header, header_size) != 0) return false;
  if (std::memcmp(text + size - trailer_size, trailer, trailer_size) != 0) return false;
  *body_size = size - header_size - trailer_size;
  *body = text + header_size;
  return *body_size == body_a || *body_size == body_b;
}

// 64 digits of a key file, group i (eight digits, most significant first) into word i. A bad digit raises the
// number-format error of hex_string_to_num while the named catch point is open.
void read_number(const char* digits, const char* point_name, d_uint32_t* words) {
  callstack_t point(__FILE_NAME__, __LINE__, point_name);
  for (int i = 0; i < 8; ++i) words[i] = hex_string_to_num(lstr_t(8, digits + 8 * i));
}

// 32 bytes, word 7's most significant byte first.
void put_big_endian(const d_uint32_t* words, unsigned char* out) {
  for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(words[7 - i / 4] >> (8 * (3 - i % 4)));
}

void get_big_endian(const unsigned char* in, d_uint32_t* words) {
  for (int w = 0; w < 8; ++w) {
    const unsigned char* p = in + 4 * (7 - w);
    words[w] = (static_cast<d_uint32_t>(p[0]) << 24) | (static_cast<d_uint32_t>(p[1]) << 16) |
               (static_cast<d_uint32_t>(p[2]) << 8) | p[3];
  }
}

void hash_bytes(const void* bytes, size_t count, d_uint32_t* words) {
  gost_hash_t hash;
  hash.update(bytes, count);
  hash.result(words);
}

// Secrets must not stay on the stack; a volatile store cannot be dropped as dead.
void wipe(d_uint32_t* words, size_t count) {
  volatile d_uint32_t* p = words;
  for (size_t i = 0; i < count; ++i) p[i] = 0;
}

void draw_words(d_uint32_t* words) {
  for (int i = 0; i < 8; ++i) words[i] = sysrnd.next();
}

// Appends the block to the file in one write; a short or failed write is cut off again, so the file keeps its old
// content whatever fails.
void append_block(const char* path, const unsigned char* block) {
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) KERN_RAISE(open_io_error_exception, "cannot open file \"%s\" because of %s", path,
                         get_last_error().c_str());
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    const std::string reason = get_last_error();
    ::close(fd);
    KERN_RAISE(io_error_exception, "cannot determine length of file \"%s\" because of %s", path, reason.c_str());
  }
  const ssize_t written = ::write(fd, block, block_size);
  if (written != static_cast<ssize_t>(block_size)) {
    std::string reason = written < 0 ? get_last_error() : std::string("short write");
    if (written > 0 && ::ftruncate(fd, status.st_size) != 0) reason += ", and the old length was not restored";
    ::close(fd);
    KERN_RAISE(write_io_error_exception, "cannot append signature to file \"%s\" because of %s", path,
               reason.c_str());
  }
  if (::close(fd) != 0) {
    KERN_RAISE(close_io_error_exception, "cannot close file \"%s\" because of %s", path, get_last_error().c_str());
  }
}

}  // namespace

gost_signature_t::gost_signature_t(const unsigned int* x, const unsigned int* y) : kind_(kind_one_half) {
  std::memcpy(x_, x, sizeof x_);
  std::memcpy(y_, y, sizeof y_);
}

gost_signature_t::~gost_signature_t() { drop_table(); }

void gost_signature_t::set_key_id(const char* text) {
  std::memcpy(key_id_, text, key_id_size);
  key_id_[key_id_size] = '\0';
}

void gost_signature_t::load_pri(const char* path) {
  KERN_CATCH_POINT();
  std::string text;
  file_io_t::restore(path, text, true);
  const char* body = nullptr;
  size_t size = 0;
  if (!find_body(text.data(), text.size(), private_header, private_header_size, private_body_short,
                 private_body_long, &body, &size)) {
    KERN_RAISE(gost_key_exception, "invalid private key size");
  }
  set_key_id(body);
  if (body[36] != '\n') KERN_RAISE(gost_key_exception, "invalid private key");
  read_number(body + 37, "loading D", d_);
  if (size == private_body_short) {
    kind_ = kind_one_half;
    return;
  }
  kind_ = kind_pair;
  if (body[101] != '\n') KERN_RAISE(gost_key_exception, "invalid private key");
  read_number(body + 102, "loading X", x_);
  if (body[166] != '\n') KERN_RAISE(gost_key_exception, "invalid private key");
  read_number(body + 167, "loading Y", y_);
}

void gost_signature_t::load_pub(const char* path) {
  KERN_CATCH_POINT();
  std::string text;
  file_io_t::restore(path, text, true);
  load_pub_buf(text.data(), text.size());
}

void gost_signature_t::load_pub_buf(const void* bytes, size_t count) {
  KERN_CATCH_POINT();
  const char* body = nullptr;
  size_t size = 0;
  if (!find_body(static_cast<const char*>(bytes), count, public_header, public_header_size, public_body,
                 public_body, &body, &size)) {
    KERN_RAISE(gost_key_exception, "invalid public key");
  }
  set_key_id(body);
  if (body[36] != '\n') KERN_RAISE(gost_key_exception, "invalid public key");
  read_number(body + 37, "loading X", x_);
  if (body[101] != '\n') KERN_RAISE(gost_key_exception, "invalid public key");
  read_number(body + 102, "loading Y", y_);
  kind_ = kind_public_file;
}

void gost_signature_t::save_pub(std::string& out) const {
  KERN_CATCH_POINT();
  out += '\n';
  unsigned_arr8_as_string(x_, out);
  out += '\n';
  unsigned_arr8_as_string(y_, out);
}

void gost_signature_t::pri_as_string(std::string& out) const {
  KERN_CATCH_POINT();
  out.append(private_header, private_header_size);
  out.append(key_id_, strnlen(key_id_, key_id_size));
  out += '\n';
  unsigned_arr8_as_string(d_, out);
  if (kind_ > kind_one_half) save_pub(out);
  out.append(trailer, trailer_size);
}

void gost_signature_t::pub_as_string(std::string& out) const {
  KERN_CATCH_POINT();
  out.append(public_header, public_header_size);
  out.append(key_id_, strnlen(key_id_, key_id_size));
  save_pub(out);
  out.append(trailer, trailer_size);
}

void gost_signature_t::save_pri(const char* path, bool compressed) const {
  KERN_CATCH_POINT();
  std::string text;
  pri_as_string(text);
  const int flags =
      file_io_t::save_private | file_io_t::save_create_dirs | (compressed ? file_io_t::save_gzip : 0);
  file_io_t::save(path, lstr_t(text), flags);
}

void gost_signature_t::save_pub(const char* path) const {
  KERN_CATCH_POINT();
  std::string text;
  pub_as_string(text);
  file_io_t::save(path, lstr_t(text), file_io_t::save_create_dirs);
}

void gost_signature_t::unsigned_arr8_from_string(d_uint32_t* words, const char* text, size_t length) {
  KERN_CATCH_POINT();
  if (length != number_digits) {
    KERN_RAISE(gost_key_exception, "string length is %u, expected 64", static_cast<unsigned>(length));
  }
  for (int i = 0; i < 8; ++i) words[i] = lstr_t(8, text + 8 * i).toul(16);
}

void gost_signature_t::unsigned_arr8_as_string(const d_uint32_t* words, std::string& out) {
  KERN_CATCH_POINT();
  char group[9];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(group, sizeof group, "%08X", static_cast<unsigned>(words[i]));
    out.append(group, 8);
  }
}

size_t gost_signature_t::create_key() {
  KERN_CATCH_POINT();
  drop_table();
  generate_uuid(key_id_);
  kind_ = kind_pair;
  size_t attempts = 0;
  do {
    draw_words(d_);
    ++attempts;
  } while (gost_ec_n::ec_create_key(d_, x_, y_) != 0);
  return attempts;
}

void gost_signature_t::clean() {
  KERN_CATCH_POINT();
  wipe(d_, 8);
}

int gost_signature_t::check(const d_uint32_t* hash, const d_uint32_t* r, const d_uint32_t* s) const {
  KERN_CATCH_POINT();
  return gost_ec_n::ec_check(hash, r, s, x_, y_);
}

void gost_signature_t::create_table() {
  KERN_CATCH_POINT();
  drop_table();
  table_ = new gost_ec_n::ec_table_t;
  gost_ec_n::ec_create_table(x_, y_, *table_);
}

int gost_signature_t::check_by_table(const d_uint32_t* hash, const d_uint32_t* r, const d_uint32_t* s) const {
  KERN_CATCH_POINT();
  if (table_ == nullptr) return check(hash, r, s);
  return gost_ec_n::ec_check_by_table(hash, r, s, *table_);
}

void gost_signature_t::drop_table() {
  delete table_;
  table_ = nullptr;
}

size_t gost_signature_t::sign(const d_uint32_t* hash, d_uint32_t* r, d_uint32_t* s) const {
  KERN_CATCH_POINT();
  d_uint32_t nonce[8];
  size_t attempts = 0;
  do {
    draw_words(nonce);
    ++attempts;
  } while (gost_ec_n::ec_sign(d_, nonce, hash, r, s) != 0);
  wipe(nonce, 8);
  return attempts;
}

int gost_signature_t::check_file(const void* bytes, size_t count) {
  KERN_CATCH_POINT();
  if (count < block_size) return file_unsigned;
  const unsigned char* content = static_cast<const unsigned char*>(bytes);
  const unsigned char* block = content + count - block_size;
  if (std::memcmp(block + 104, end_marker, 4) != 0 || std::memcmp(block + 100, ones_marker, 4) != 0) {
    return file_unsigned;
  }
  hash_bytes(content, count - block_size, hash_);
  d_uint32_t stored[8];
  get_big_endian(block + 68, stored);
  if (std::memcmp(stored, hash_, sizeof stored) != 0) return file_content_changed;
  get_big_endian(block + 36, r_);
  get_big_endian(block + 4, s_);
  if (std::memcmp(block, start_marker, 4) != 0) return file_unsigned;
  return check(hash_, r_, s_) == 0 ? file_valid : file_signature_wrong;
}

int gost_signature_t::check_file(const char* path) {
  KERN_CATCH_POINT();
  kmmap_t map(path, true, 0);
  if (map.length == 0) return check_file(nullptr, 0);
  return check_file(map.address, map.length);
}

size_t gost_signature_t::sign_file(const char* path) {
  KERN_CATCH_POINT();
  {
    kmmap_t map(path, true, 0);
    hash_bytes(map.length == 0 ? nullptr : map.address, map.length, hash_);
  }
  const size_t attempts = sign(hash_, r_, s_);
  unsigned char block[block_size];
  std::memcpy(block, start_marker, 4);
  put_big_endian(s_, block + 4);
  put_big_endian(r_, block + 36);
  put_big_endian(hash_, block + 68);
  std::memcpy(block + 100, ones_marker, 4);
  std::memcpy(block + 104, end_marker, 4);
  append_block(path, block);
  return attempts;
}
