/*
 * Reads a virus base once from start to end, taking the MD5 of the whole and keeping only the 100
 * header bytes after the first magic, then decodes those into a virus_base_info_t. A path goes
 * through scan_file in slices and data in memory through a single feed; both end in parse_header,
 * which finishes the digest, checks a second magic and picks one of two layouts by version. The
 * rest turns a filled record into text and orders records newest first.
 */
#include "kern/virus_base.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "kern/codepage.h"
#include "kern/exception.h"
#include "kern/file.h"
#include "kern/fs.h"
#include "kern/kernel.h"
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

// The cast keeps a byte such as 0xFF at 255; as a signed char it would be -1 and set all the
// higher bits in u16_at.
d_uint8_t byte_at(const char* header, size_t offset) { return static_cast<d_uint8_t>(header[offset]); }

// Low byte first, whatever the machine's byte order: 0x34 0x12 gives 0x1234.
d_uint16_t u16_at(const char* header, size_t offset) {
  return static_cast<d_uint16_t>(byte_at(header, offset) | byte_at(header, offset + 1) << 8);
}

d_uint32_t u32_at(const char* header, size_t offset) {
  return static_cast<d_uint32_t>(u16_at(header, offset)) | static_cast<d_uint32_t>(u16_at(header, offset + 2)) << 16;
}

// 2002, 4, 15, 10, 30 gives 20020415 * 10000 + 1030 = 200204151030, so comparing the numbers
// compares the times.
d_uint64_t date_number(d_uint64_t year, d_uint64_t month, d_uint64_t day, d_uint64_t hours, d_uint64_t minutes) {
  return (year * 10000 + month * 100 + day) * 10000 + hours * 100 + minutes;
}

void read_new_layout(const char* header, virus_base_info_t& info) {
  time_t created = static_cast<d_int32_t>(u32_at(header, created_at));
  timestamp_t stamp(timestamp_t::from_time_t, created);
  d_int32_t year, month, day, hours, minutes, seconds, milliseconds;
  stamp.split_date(year, month, day);
  stamp.since_origin().split_time(hours, minutes, seconds, milliseconds);
  // The top bit is the flag and the other 15 bits are the type: 0x8003 gives type_flag 1 and type
  // 3.
  d_uint16_t type_word = u16_at(header, type_word_at);
  info.type_flag = (type_word & type_flag_bit) ? 1 : 0;
  info.type = type_word & ~type_flag_bit;
  info.aux_word = static_cast<d_int16_t>(u16_at(header, aux_word_at));
  info.date_time = date_number(year, month, day, hours, minutes);
  info.seconds = static_cast<d_uint8_t>(seconds);
}

// The date is packed in bits, day in 0-4, month in 5-8, years since 1998 in 9-12: 0x088F is day
// 15, month 4, year 2002. type gets the largest 16-bit value, so among bases of the same time
// operator< puts these first. seconds is not written and stays 0 in a fresh record.
void read_old_layout(const char* header, virus_base_info_t& info) {
  info.type = 65535;
  info.aux_word = -1;
  d_uint32_t day = info.packed_date & 0x1F;
  d_uint32_t month = (info.packed_date >> 5) & 0xF;
  d_uint32_t year = 1998 + ((info.packed_date >> 9) & 0xF);
  info.date_time = date_number(year, month, day, byte_at(header, old_hour_at), byte_at(header, old_minute_at));
  info.type_flag = 1;
}

// A base is read in slices of this size: its digest takes every byte as it passes, and only the header is kept, so
// that what a check holds does not grow with the file, whoever wrote it.
constexpr size_t slice_size = 1 << 20;
constexpr char magic[] = "IQLT";
constexpr size_t magic_size = 4;

// The digest of the bytes fed, and the header_size bytes that follow the first magic, as far as they came.
class base_scan_t {
 public:
  base_scan_t() { hash_.init(); }

  void feed(const char* data, size_t size) {
    hash_.update(lstr_t(static_cast<d_uint32_t>(size), data));
    if (found_) {
      keep_header(data, size);
      return;
    }
    // The few bytes kept from the slice before let a magic cut by a slice's end be found.
    tail_.append(data, size);
    const size_t at = tail_.find(magic, 0, magic_size);
    if (at == std::string::npos) {
      // Three bytes are enough: a whole magic would have been found, so at most its first three
      // can be waiting here. A slice ending in "IQ" and a next one starting with "LT" are joined
      // by the append above.
      tail_.erase(0, tail_.size() - std::min(tail_.size(), magic_size - 1));
      return;
    }
    found_ = true;
    // The header may start in this slice and end in a later one. Its first part is copied before
    // tail_, which holds it, is let go.
    keep_header(tail_.data() + at + magic_size, tail_.size() - at - magic_size);
    std::string().swap(tail_);
  }

  // Closes the digest, so it is called once, after the last feed.
  std::string md5() {
    hash_.final();
    return hash_.hex_digest();
  }
  // The header, when a magic was found and header_size bytes followed it; empty otherwise.
  lstr_t header() const { return header_.size() == header_size ? lstr_t(header_) : lstr_t(); }

 private:
  void keep_header(const char* data, size_t size) {
    header_.append(data, std::min(size, header_size - header_.size()));
  }

  md5_t hash_;
  bool found_ = false;
  std::string tail_;
  std::string header_;
};

// Feeds the file to the scan slice by slice. A file too large for a base is refused by its size, before any read.
void scan_file(const char* path, base_scan_t& scan) {
  KERN_CATCH_POINT();
  const int opened = open_regular_file(path);
  if (opened == -1) {
    if (errno == ENOENT)
      KERN_RAISE(noent_exception, "cannot open file \"%s\" because of %s", path, get_last_error().c_str());
    KERN_RAISE(io_error_exception, "cannot open file \"%s\" because of %s", path, get_last_error().c_str());
  }
  fd_holder_t fd(opened);
  struct stat status;
  if (::fstat(fd.get(), &status) != 0)
    KERN_RAISE(io_error_exception, "cannot get information about file \"%s\" because of %s", path,
               get_last_error().c_str());
  if (static_cast<d_uint64_t>(status.st_size) > std::numeric_limits<d_uint32_t>::max())
    KERN_RAISE(io_error_exception, "file \"%s\" is too large for a virus base", path);
  std::unique_ptr<char[]> slice(new char[slice_size]);
  for (;;) {
    const ssize_t got = retry_on_eintr([&] { return ::read(fd.get(), slice.get(), slice_size); });
    if (got == -1)
      KERN_RAISE(io_error_exception, "cannot read file \"%s\" because of %s", path, get_last_error().c_str());
    if (got == 0) return;
    scan.feed(slice.get(), static_cast<size_t>(got));
  }
}

bool parse_header(base_scan_t& scan, const char* path, virus_base_info_t& info) {
  KERN_CATCH_POINT();
  info.md5 = scan.md5();
  const lstr_t header = scan.header();
  // The length is tested first because header() is empty when fewer than 100 bytes followed the
  // magic, and memcmp would then read outside it.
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

}  // namespace

bool virus_base_info(const char* path, virus_base_info_t& info) {
  KERN_CATCH_POINT();
  base_scan_t scan;
  try {
    scan_file(path, scan);
  } catch (...) {
    // A raise of scan_file ends here as a log entry and false, with info untouched; parse_header
    // runs outside the try, so its raises reach the caller.
    report_caught_exception(debug_level, "Cannot read virus base because of %s");
    return false;
  }
  return parse_header(scan, path, info);
}

bool virus_base_info_c(lstr_t data, const char* path, virus_base_info_t& info) {
  KERN_CATCH_POINT();
  base_scan_t scan;
  scan.feed(data.data, data.length);
  return parse_header(scan, path, info);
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
  // The unsigned subtraction wraps when other is newer, and the cast makes it negative: key 5 less
  // other_key 7 gives -2, so the answer is false.
  d_int64_t difference = static_cast<d_int64_t>(key - other_key);
  if (difference != 0) return difference > 0;
  if (type != other.type) return type > other.type;
  // Equal names must give false first: otherwise two records of the main base would each come
  // before the other, which an ordered set cannot work with.
  if (strcasecmp(name.c_str(), other.name.c_str()) == 0) return false;
  return strcasecmp(name.c_str(), main_base_name) == 0;
}
