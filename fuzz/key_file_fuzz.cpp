// Key files: a public key file from memory (as the updater reads the key it checks signatures with) and a private
// key file from disk, which may be gzip-compressed. A key that loads is written back, must load again with the
// same numbers, and is used for a signature check, whatever point its coordinates name.
//
// Input: one byte (bit 0 clear: public key file, set: private key file), then the file.

#include <cstring>
#include <string>

#include "crypto/gost_sign.h"
#include "fuzz/fuzz_support.h"
#include "kern/exception.h"

namespace {

const d_uint32_t some_hash[8] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210, 1, 2, 3, 4};
const d_uint32_t some_r[8] = {5, 6, 7, 8, 9, 10, 11, 12};
const d_uint32_t some_s[8] = {0xffffffff, 0, 0xffffffff, 0, 0x80000000, 0, 0, 0x0fffffff};

bool same_words(const d_uint32_t* a, const d_uint32_t* b) { return std::memcmp(a, b, 8 * sizeof *a) == 0; }

// False after a documented error of a bad key file.
template <typename Load>
bool load(Load load_key) {
  try {
    load_key();
    return true;
  } catch (const gost_key_exception_shell_t&) {
  } catch (const number_format_exception_shell_t&) {
  } catch (const io_error_exception_shell_t&) {
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool private_key = data[0] & 1;
  gost_signature_t key;
  std::string text;
  if (private_key) {
    const fuzz_n::memory_file_t file(data + 1, size - 1);
    if (!load([&] { key.load_pri(file.path().c_str()); })) return 0;
    key.pri_as_string(text);
  } else {
    if (!load([&] { key.load_pub_buf(data + 1, size - 1); })) return 0;
    key.pub_as_string(text);
  }
  // A key identifier with a NUL byte is written shorter and cannot load again; the numbers are what must survive.
  if (std::strlen(key.key_id()) == 36) {
    gost_signature_t again;
    if (private_key) {
      const fuzz_n::memory_file_t file(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      again.load_pri(file.path().c_str());
    } else {
      again.load_pub_buf(text.data(), text.size());
    }
    fuzz_n::check(same_words(again.d(), key.d()) && same_words(again.x(), key.x()) && same_words(again.y(), key.y()),
                  "a written key loads with other numbers");
    fuzz_n::check(again.kind() == key.kind(), "a written key loads as another kind");
  }
  if (key.kind() != gost_signature_t::kind_one_half)
    fuzz_n::check(key.check(some_hash, some_r, some_s) == 1, "a made-up signature passed the check");
  return 0;
}
