#pragma once

// A minimal 32-bit PE image carrying a version resource, built byte by byte, as an engine file for the bases
// manager's tests: an "MZ" stub, the PE header, a section table whose second section holds the resources, and the
// three-level resource tree down to the fixed file information.

#include <cstdint>
#include <string>

namespace test_support_n {

struct pe_image_options_t {
  uint32_t file_version_ms = 0x00050000;
  std::string resource_section_name = ".rsrc";
  uint32_t resource_type = 16;
};

inline void put_u16(std::string& image, size_t offset, uint32_t value) {
  if (image.size() < offset + 2) image.resize(offset + 2, '\0');
  image[offset] = static_cast<char>(value & 0xFF);
  image[offset + 1] = static_cast<char>(value >> 8 & 0xFF);
}

inline void put_u32(std::string& image, size_t offset, uint32_t value) {
  put_u16(image, offset, value & 0xFFFF);
  put_u16(image, offset + 2, value >> 16);
}

inline void put_text(std::string& image, size_t offset, const std::string& text) {
  if (image.size() < offset + text.size()) image.resize(offset + text.size(), '\0');
  image.replace(offset, text.size(), text);
}

// Offsets inside the image, for tests that damage one field.
constexpr size_t pe_header = 0x80;
constexpr size_t pe_resources = 0x400;
constexpr uint32_t pe_resource_va = 0x3000;

inline std::string make_pe_image(const pe_image_options_t& options = {}) {
  std::string image;
  put_text(image, 0, "MZ");
  put_u32(image, 60, pe_header);
  put_text(image, pe_header, std::string("PE\0\0", 4));
  put_u16(image, pe_header + 6, 2);     // sections
  put_u32(image, pe_header + 116, 16);  // data directories
  const size_t table = pe_header + 120 + 8 * 16;
  put_text(image, table, ".text");
  put_text(image, table + 40, options.resource_section_name.substr(0, 8));
  put_u32(image, table + 40 + 12, pe_resource_va);
  put_u32(image, table + 40 + 20, pe_resources);

  const size_t r = pe_resources;
  put_u16(image, r + 14, 1);                              // one id entry at the root
  put_u32(image, r + 16, options.resource_type);          // type
  put_u32(image, r + 20, 0x80000000u | 0x18);             // second level, a directory
  put_u32(image, r + 0x18 + 16, 1);                       // name id
  put_u32(image, r + 0x18 + 20, 0x80000000u | 0x30);      // third level, a directory
  put_u32(image, r + 0x30 + 16, 0x409);                   // language
  put_u32(image, r + 0x30 + 20, 0x48);                    // data entry
  put_u32(image, r + 0x48, pe_resource_va + 0x60);        // the version block's address in the image
  put_u32(image, r + 0x60 + 40, 0xFEEF04BD);              // signature of the fixed file information
  put_u32(image, r + 0x60 + 48, options.file_version_ms);
  put_u32(image, r + 0x60 + 52, 0);
  return image;
}

}  // namespace test_support_n
