#include "kern/virus_base.h"

#include <strings.h>

#include <cstring>
#include <limits>

#include "kern/codepage.h"
#include "kern/exception.h"
#include "kern/file.h"
#include "kern/fs.h"
#include "kern/logger.h"
#include "kern/md5.h"
#include "kern/report.h"
#include "kern/text.h"
#include "kern/timestamp.h"

namespace {

constexpr int debug_level = 9;
constexpr size_t header_size = 100;
constexpr d_uint16_t last_old_layout_version = 432;
constexpr const char* main_base_name = "queltase.vdb";

// Offsets from the byte after the magic "IQLT".
constexpr size_t second_magic_at = 40;
constexpr size_t subtype_at = 52;
constexpr size_t records_at = 60;
constexpr size_t version_at = 64;
constexpr size_t packed_date_at = 66;
constexpr size_t old_hour_at = 80;
constexpr size_t old_minute_at = 81;
constexpr size_t aux_word_at = 84;
constexpr size_t type_word_at = 86;
constexpr size_t created_at = 88;

constexpr d_uint16_t type_flag_bit = 0x8000;

d_uint8_t byte_at(const char* header, size_t offset) { return static_cast<d_uint8_t>(header[offset]); }

d_uint16_t u16_at(const char* header, size_t offset) {
  return static_cast<d_uint16_t>(byte_at(header, offset) | byte_at(header, offset + 1) << 8);
}

d_uint32_t u32_at(const char* header, size_t offset) {
  return static_cast<d_uint32_t>(u16_at(header, offset)) | static_cast<d_uint32_t>(u16_at(header, offset + 2)) << 16;
}

d_uint64_t date_number(d_uint64_t year, d_uint64_t month, d_uint64_t day, d_uint64_t hours, d_uint64_t minutes) {
  return (year * 10000 + month * 100 + day) * 10000 + hours * 100 + minutes;
}

void read_new_layout(const char* header, virus_base_info_t& info) {
  time_t created = static_cast<d_int32_t>(u32_at(header, created_at));
  timestamp_t stamp(timestamp_t::from_time_t, created);
  d_int32_t year, month, day, hours, minutes, seconds, milliseconds;
  stamp.split_date(year, month, day);
  stamp.since_origin().split_time(hours, minutes, seconds, milliseconds);
  d_uint16_t type_word = u16_at(header, type_word_at);
  info.type_flag = (type_word & type_flag_bit) ? 1 : 0;
  info.type = type_word & ~type_flag_bit;
  info.aux_word = static_cast<d_int16_t>(u16_at(header, aux_word_at));
  info.date_time = date_number(year, month, day, hours, minutes);
  info.seconds = static_cast<d_uint8_t>(seconds);
}

void read_old_layout(const char* header, virus_base_info_t& info) {
  info.type = 65535;
  info.aux_word = -1;
  d_uint32_t day = info.packed_date & 0x1F;
  d_uint32_t month = (info.packed_date >> 5) & 0xF;
  d_uint32_t year = 1998 + ((info.packed_date >> 9) & 0xF);
  info.date_time = date_number(year, month, day, byte_at(header, old_hour_at), byte_at(header, old_minute_at));
  info.type_flag = 1;
}

std::string md5_of(lstr_t data) {
  md5_t hash;
  hash.init();
  hash.update(data);
  hash.final();
  return hash.hex_digest();
}

}  // namespace

bool virus_base_info(const char* path, virus_base_info_t& info) {
  KERN_CATCH_POINT();
  std::string data;
  try {
    read_file(str_memreader_t(&data), path, 0, whole_file);
    if (data.size() > std::numeric_limits<d_uint32_t>::max())
      KERN_RAISE(io_error_exception, "file \"%s\" is too large for a virus base", path);
  } catch (...) {
    report_caught_exception(debug_level, "Cannot read virus base because of %s");
    return false;
  }
  return virus_base_info_c(lstr_t(data), path, info);
}

bool virus_base_info_c(lstr_t data, const char* path, virus_base_info_t& info) {
  KERN_CATCH_POINT();
  info.md5 = md5_of(data);
  lstr_t header = data;
  header.split_by(lstr_t("IQLT"), false);
  if (header.length < header_size || std::memcmp(header.data + second_magic_at, "nayk", 4) != 0) {
    if (if_logger_t::Log && if_logger_t::Log->is_enabled(debug_level))
      if_logger_t::Log->debug("File \"%s\" is not a VDB", path);
    return false;
  }
  info.name = file_t(path).name();
  info.version = u16_at(header.data, version_at);
  info.records = u32_at(header.data, records_at);
  info.subtype = byte_at(header.data, subtype_at);
  info.packed_date = u16_at(header.data, packed_date_at) & 0x7FFF;
  if (info.version > last_old_layout_version)
    read_new_layout(header.data, info);
  else
    read_old_layout(header.data, info);
  return true;
}

void virus_base_info_t::store(std::string& text, bool with_md5) const {
  KERN_CATCH_POINT();
  std::string utf8;
  local_to_utf8(utf8, lower_copy(name.size(), name.data()));
  quote_string(utf8.data(), utf8.size(), text);
  text += ' ';
  append_u64(version, text);
  text += ' ';
  append_u64(date_time, text);
  text += ' ';
  append_u64(records, text);
  if (!with_md5) return;
  text += ' ';
  quote_string(md5.data(), md5.size(), text);
}

bool virus_base_info_t::operator<(const virus_base_info_t& other) const {
  d_uint64_t key = date_time * 100 + seconds;
  d_uint64_t other_key = other.date_time * 100 + other.seconds;
  d_int64_t difference = static_cast<d_int64_t>(key - other_key);
  if (difference != 0) return difference > 0;
  if (type != other.type) return type > other.type;
  if (strcasecmp(name.c_str(), other.name.c_str()) == 0) return false;
  return strcasecmp(name.c_str(), main_base_name) == 0;
}
