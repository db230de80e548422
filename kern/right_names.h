#pragma once

// The vocabulary shared with the central server about rights and scan results: the right names by id, and the
// texts and predicates that interpret the flag word of a scan result.

#include <map>
#include <string>

#include "kern/amtypes.h"

namespace rights {
namespace values {
namespace statics {
// Right id (1 to 92) to the server's identifier of the right; built before main and read only afterwards.
extern const std::map<unsigned int, const char*> names;
}  // namespace statics
}  // namespace values
}  // namespace rights

// The longest right name, the column width of the rights debug lines.
constexpr unsigned right_name_width = 28;

// Product identifiers of the update lists.
extern const char* const id_qltbases;
extern const char* const id_qltwince;
extern const char* const id_qltandroid;
extern const char* const id_qltnews;

// The support module's build record: major, minor, flag bytes, year, month, day, reserved.
struct shell_build_t {
  d_uint32_t major;
  d_uint32_t minor;
  unsigned char* flags;
  d_uint32_t year;
  d_uint32_t month;
  d_uint32_t day;
  d_uint32_t reserved;
};
extern shell_build_t ctShellBuild;

// True when the flag word marks a processing error: negative, or any error bit of the product's set.
bool is_scan_error(d_int32_t flags, d_uint32_t product_code);
// The product codes 14, 37, 38, 57 and 58, whose scan errors include the extended error bits.
bool uses_extended_error_bits(d_uint32_t product_code);
// The product codes 14, 38, 54, 57 and 58.
bool in_second_code_set(d_uint32_t product_code);
// The support module's predicate that holds for nothing.
bool never_true();
// True when any of the value's three lowest bits is set.
bool has_low_three_bits(d_uint32_t value);
// What was done to the object; kind 2 reads the cure bit as "eradicated".
const char* action_text(d_int32_t flags, int kind);
const char* infection_text(d_int32_t flags);
const char* scan_result_text(int kind, d_int32_t flags);
bool is_infection(int kind, d_int32_t flags);
const char* object_type_text(d_int16_t type);
const std::string& module_banner();
