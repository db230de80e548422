// Lets the Python peers' self-tests ask the agent's own key-file readers and signature code whether they agree with
// gost_sign.py:
//   signature_tool private FILE                 "kind K", "id ID", "d DIGITS", "x DIGITS", "y DIGITS"
//   signature_tool public FILE                  "id ID", "x DIGITS", "y DIGITS"
//   signature_tool check PUBLIC WORDS(24)       "valid" (exit 0) or "invalid" (exit 1); hash value, r, s
//   signature_tool sign PRIVATE WORDS(8)        the eight words of r, then the eight of s
// DIGITS is the key files' 64-digit form; WORDS are hexadecimal, word 0 (least significant) first. A key file the
// readers refuse prints "error <reason>" and exits 2.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "crypto/gost_sign.h"

namespace {

void print_number(const char* name, const d_uint32_t* words) {
  std::string digits;
  gost_signature_t::unsigned_arr8_as_string(words, digits);
  std::printf("%s %s\n", name, digits.c_str());
}

void print_words(const d_uint32_t* words) {
  for (int i = 0; i < 8; ++i) std::printf("%08x%c", words[i], i == 7 ? '\n' : ' ');
}

bool read_words(char** texts, d_uint32_t* words, int count) {
  for (int i = 0; i < count; ++i) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(texts[i], &end, 16);
    if (end == texts[i] || *end != '\0' || value > 0xFFFFFFFFul) return false;
    words[i] = static_cast<d_uint32_t>(value);
  }
  return true;
}

int show_private(const char* path) {
  gost_signature_t key;
  key.load_pri(path);
  std::printf("kind %d\nid %s\n", key.kind(), key.key_id());
  print_number("d", key.d());
  print_number("x", key.x());
  print_number("y", key.y());
  return 0;
}

int show_public(const char* path) {
  gost_signature_t key;
  key.load_pub(path);
  std::printf("id %s\n", key.key_id());
  print_number("x", key.x());
  print_number("y", key.y());
  return 0;
}

int check(const char* path, char** texts) {
  d_uint32_t words[24];
  if (!read_words(texts, words, 24)) return 2;
  gost_signature_t key;
  key.load_pub(path);
  const bool valid = key.check(words, words + 8, words + 16) == 0;
  std::printf("%s\n", valid ? "valid" : "invalid");
  return valid ? 0 : 1;
}

int sign(const char* path, char** texts) {
  d_uint32_t hash[8], r[8], s[8];
  if (!read_words(texts, hash, 8)) return 2;
  gost_signature_t key;
  key.load_pri(path);
  key.sign(hash, r, s);
  print_words(r);
  print_words(s);
  return 0;
}

int run(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "private" && argc == 3) return show_private(argv[2]);
  if (mode == "public" && argc == 3) return show_public(argv[2]);
  if (mode == "check" && argc == 27) return check(argv[2], argv + 3);
  if (mode == "sign" && argc == 11) return sign(argv[2], argv + 3);
  std::fprintf(stderr, "usage: signature_tool private|public FILE | check PUBLIC WORDS*24 | sign PRIVATE WORDS*8\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::printf("error %s\n", e.what());
    return 2;
  }
}
