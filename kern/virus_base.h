#pragma once

// The header of a virus-base file (*.vdb): what the agent reports of an installed base (name, digest, version,
// creation time, record count), its text form and the ordering that lists the newest base first.

#include <string>

#include "kern/amtypes.h"
#include "kern/lstr.h"

struct virus_base_info_t {
  std::string name;
  // MD5 of the whole file, hex.
  std::string md5;
  // Shown as version / 100 "." version % 100.
  d_uint16_t version = 0;
  // YYYYMMDDhhmm as a decimal number.
  d_uint64_t date_time = 0;
  d_uint32_t records = 0;
  d_uint8_t subtype = 0;
  // 65535 for bases of the old layout.
  d_uint16_t type = 0;
  // -1 for bases of the old layout.
  d_int16_t aux_word = 0;
  d_uint32_t packed_date = 0;
  // Seconds of the creation time (new layout only).
  d_uint8_t seconds = 0;
  d_uint8_t type_flag = 0;

  // Appends "<name> <version> <date_time> <records>[ <md5>]": the name lower-cased, in UTF-8 and %-escaped.
  void store(std::string& text, bool with_md5) const;
  // Newer first; then the larger type; then the main base before any other name. Two other names with the same
  // time and type are equivalent, so an ordered set keeps only the first of them.
  bool operator<(const virus_base_info_t& other) const;
};

// Reads the whole file and parses its header; false when the file cannot be read or is not a base (both logged
// at level 9).
bool virus_base_info(const char* path, virus_base_info_t& info);
// Parses a base already in memory; path only names it. md5 is set whether or not the data is a base.
bool virus_base_info_c(lstr_t data, const char* path, virus_base_info_t& info);
