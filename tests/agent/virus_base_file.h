#pragma once

// Virus-base files of the current layout for the bases manager's tests: "IQLT", then the header fields the base
// layer reads (second magic, record count, format version, type word, creation time).

#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>

#include "pe_image.h"

namespace test_support_n {

struct base_file_t {
  std::string name;
  uint16_t type = 0;
  uint16_t version = 500;
  uint32_t records = 10;
  time_t created = 1767323045;  // 2026-01-02 03:04:05 UTC
};

inline std::string base_file_bytes(const base_file_t& base) {
  std::string bytes = "IQLT";
  const size_t h = bytes.size();
  put_text(bytes, h + 40, "nayk");
  put_u32(bytes, h + 60, base.records);
  put_u16(bytes, h + 64, base.version);
  put_u16(bytes, h + 86, base.type);
  put_u32(bytes, h + 88, static_cast<uint32_t>(base.created));
  bytes.resize(h + 100, '\0');
  return bytes;
}

inline void write_base_file(const std::string& dir, const base_file_t& base) {
  std::ofstream(dir + "/" + base.name, std::ios::binary) << base_file_bytes(base);
}

}  // namespace test_support_n
