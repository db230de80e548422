// The bases check judges the headers of the base files it found: any header values, however many bases of whatever
// name, type, date and size, give a status text of "<code> <item>" pairs with known codes only, one duplicate line
// per duplicate, the "all good" line only alone, and a bases text listing every valid base.
//
// Input: the engine version (2 bytes), the current time (4 bytes, seconds since 1970), then one base per 16 bytes:
// name index, type selector, format version (2), records (4), date and time number (8, taken modulo 10^12).

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "agent/bases_mgr_check.h"
#include "fuzz/fuzz_support.h"

namespace {

const char* const names[] = {"queltase.vdb", "qlttoday.vdb", "qltnasty.vdb", "quntoday.vdb",
                             "qltrisky.vdb", "qurtoday.vdb", "other.vdb",    "QLTTODAY.VDB"};
const uint16_t types[] = {0, 1, 2, 3, 4, 5, 6, 7, 0xFFFF};
const size_t base_size = 16;

const std::set<uint32_t> known_codes = {
    0x71010103, 0x51010B02, 0x11010306, 0x11010302, 0x51010303, 0x01010101, 0x71010201, 0x71010301, 0x71010401,
    0x11010501, 0x51010601, 0x71010701, 0x31010801, 0x01010F01, 0x51011301, 0x51011401, 0x01011501, 0x51011601,
    0x51011701, 0x31011801, 0x01010F02, 0x51012301, 0x51012401, 0x01012501, 0x51012601, 0x51012701, 0x31012801};
const uint32_t all_good = 0x01010101;
const uint32_t duplicate = 0x11010306;
const uint32_t no_bases = 0x71010103;

uint64_t little_endian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = count; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t blank = text.find(' ', start);
    const size_t end = blank == std::string::npos ? text.size() : blank;
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

virus_base_info_t base_of(const uint8_t* bytes) {
  virus_base_info_t base;
  base.name = names[bytes[0] % (sizeof names / sizeof names[0])];
  base.md5 = "900150983cd24fb0d6963f7d28e17f72";
  base.type = types[bytes[1] % (sizeof types / sizeof types[0])];
  base.version = static_cast<uint16_t>(little_endian(bytes + 2, 2));
  base.records = static_cast<uint32_t>(little_endian(bytes + 4, 4));
  base.date_time = little_endian(bytes + 8, 8) % 1000000000000ull;
  return base;
}

// Every code of the status text, after checking that it is a list of "<code> <item>" pairs.
std::vector<uint32_t> codes_of(const std::string& status) {
  const std::vector<std::string> words = words_of(status);
  fuzz_n::check(words.size() % 2 == 0, "the status text is not a list of pairs: " + status);
  std::vector<uint32_t> codes;
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    const std::string& code = words[i];
    fuzz_n::check(!code.empty() && code.size() <= 10 && code.find_first_not_of("0123456789") == std::string::npos,
                  "a status code is no number: " + status);
    const uint64_t value = std::stoull(code);
    fuzz_n::check(known_codes.count(static_cast<uint32_t>(value)) == 1 && value <= 0xFFFFFFFFu,
                  "unknown status code " + code);
    fuzz_n::check(!words[i + 1].empty(), "a status item is empty: " + status);
    codes.push_back(static_cast<uint32_t>(value));
  }
  return codes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_n::log_everything_to_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint32_t engine_version = static_cast<uint32_t>(little_endian(data, 2));
  const timestamp_t now(timestamp_t::from_time_t, static_cast<time_t>(little_endian(data + 2, 4)));
  found_bases_t found;
  for (size_t offset = 6; offset + base_size <= size; offset += base_size) {
    const virus_base_info_t base = base_of(data + offset);
    if (found.records.insert(base).second) {
      found.total += base.records;
    } else {
      found.duplicates.push_back(base);
    }
  }
  const size_t valid = found.records.size();
  const size_t duplicates = found.duplicates.size();

  const bases_report_t report = judge_bases(engine_version, found, now);
  const std::vector<uint32_t> codes = codes_of(report.status_text);
  fuzz_n::check(!codes.empty(), "the status text is empty");
  size_t duplicate_lines = 0, all_good_lines = 0, no_bases_lines = 0;
  for (uint32_t code : codes) {
    duplicate_lines += code == duplicate ? 1 : 0;
    all_good_lines += code == all_good ? 1 : 0;
    no_bases_lines += code == no_bases ? 1 : 0;
  }
  fuzz_n::check(duplicate_lines == duplicates, "not one line per duplicate: " + report.status_text);
  fuzz_n::check(all_good_lines == 0 || codes.size() == 1, "\"all good\" beside findings: " + report.status_text);
  fuzz_n::check(no_bases_lines == (valid + duplicates == 0 ? 1u : 0u), "the no-bases line is wrong");
  // Each valid base is listed with name, version, date and time, records and MD5.
  const size_t listed = report.bases_text.empty() ? 0 : words_of(report.bases_text).size();
  fuzz_n::check(listed == 5 * valid, "the bases text does not list every valid base: " + report.bases_text);
  return 0;
}
