/*
 * Collects the base files and turns them into the two texts for the server. scan_bases lists the
 * paths, reads the headers and separates duplicates; judge_bases takes that result by value,
 * because it empties the set while sorting it into three groups. The order counts: the bases text
 * is built from the full set, the groups are taken out next, and what is left over is reported as
 * unknown type. A missing, format 0 or empty main base ends its group's own check, while the
 * comparison with the engine still runs for the three groups afterwards.
 */
#include "agent/bases_mgr_check.h"

#include <strings.h>

#include <array>

#include "agent/log_mgr.h"
#include "agent/text_utils.h"
#include "kern/log_guard.h"
#include "kern/text.h"

namespace {

constexpr uint32_t status_no_bases = 0x71010103;
constexpr uint32_t status_unknown_type = 0x51010B02;
constexpr uint32_t status_duplicate = 0x11010306;
constexpr uint32_t status_newer_format = 0x11010302;
constexpr uint32_t status_older_format = 0x51010303;
constexpr uint32_t status_all_good = 0x01010101;

struct group_t {
  std::array<uint16_t, 2> types;
  const char* main_name;
  const char* daily_name;
  int32_t age_limit_days;
  // Codes of: main missing, main format 0, main empty, daily missing, daily format 0, main newer, daily too old.
  std::array<uint32_t, 7> codes;
};

// The order of the codes is fixed by the indexes used in check_group and check_daily_age. Types 0
// and 2 to 6 are covered; type 1 and types from 7 up match no group and end as unknown.
const std::array<group_t, 3> groups = {{
    {{0, 2}, "queltase.vdb", "qlttoday.vdb", 1,
     {0x71010201, 0x71010301, 0x71010401, 0x11010501, 0x51010601, 0x71010701, 0x31010801}},
    {{3, 5}, "qltnasty.vdb", "quntoday.vdb", 7,
     {0x01010F01, 0x51011301, 0x51011401, 0x01011501, 0x51011601, 0x51011701, 0x31011801}},
    {{4, 6}, "qltrisky.vdb", "qurtoday.vdb", 7,
     {0x01010F02, 0x51012301, 0x51012401, 0x01012501, 0x51012601, 0x51012701, 0x31012801}},
}};

struct group_bases_t {
  virus_base_info_t main;
  virus_base_info_t daily;
};

std::string short_text(const virus_base_info_t& base) {
  std::string text;
  base.store(text, false);
  return text;
}

bool same_name(const std::string& name, const char* expected) { return strcasecmp(name.c_str(), expected) == 0; }

// Takes the group's bases out of the set, keeping its main and daily base (the last of each name in set order).
group_bases_t take_group(std::set<virus_base_info_t>& records, const group_t& group) {
  group_bases_t bases;
  for (auto it = records.begin(); it != records.end();) {
    if (it->type != group.types[0] && it->type != group.types[1]) {
      ++it;
      continue;
    }
    if (same_name(it->name, group.daily_name)) bases.daily = *it;
    if (same_name(it->name, group.main_name)) bases.main = *it;
    // A base of the group's types leaves the set whatever its name, so one with another name is
    // neither reported as unknown nor compared with the engine.
    it = records.erase(it);
  }
  return bases;
}

// Splits a YYYYMMDDhhmm number: 202402291230 gives year 2024, month 2, day 29, hour 12 and minute
// 30, and passes because 2024 is a leap year. The month is checked before it serves as an array
// index.
bool is_calendar_date(uint64_t n) {
  const uint64_t year = n / 100000000, month = n / 1000000 % 100, day = n / 10000 % 100;
  const uint64_t hour = n / 100 % 100, minute = n % 100;
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59) return false;
  static const int days_in_month[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= static_cast<uint64_t>(month == 2 && !leap ? 28 : days_in_month[month - 1]);
}

// Expects a number that is_calendar_date has accepted, which also keeps the parts within int32_t.
timestamp_t time_of(uint64_t n) {
  return timestamp_t(0, static_cast<int32_t>(n % 100), static_cast<int32_t>(n / 100 % 100),
                     static_cast<int32_t>(n / 10000 % 100), static_cast<int32_t>(n / 1000000 % 100),
                     static_cast<int32_t>(n / 100000000));
}

void check_daily_age(std::string& status, const group_t& group, const virus_base_info_t& daily,
                     const timestamp_t& now) {
  if (!is_calendar_date(daily.date_time)) {
    agent_log(2, "[Bases mgr] Daily base %s carries no calendar date: %llu", daily.name.c_str(),
              static_cast<unsigned long long>(daily.date_time));
    return;
  }
  // The limit is strict: with a limit of 1 day, a daily base of 202403101200 is too old only after
  // 12:00 on 11 March.
  if (now > time_of(daily.date_time) + timegap_t(0, 0, 0, group.age_limit_days)) {
    append_status(status, group.codes[6], "");
  }
}

void check_group(std::string& status, const group_t& group, const group_bases_t& bases, const timestamp_t& now) {
  const virus_base_info_t& main = bases.main;
  const virus_base_info_t& daily = bases.daily;
  // A date of 0 stands for a base that take_group did not find. Each return ends the group's
  // check, so a missing main base hides whatever is wrong with the daily one.
  if (main.date_time == 0) return append_status(status, group.codes[0], "");
  if (main.version == 0) return append_status(status, group.codes[1], "0.0");
  if (main.records == 0) return append_status(status, group.codes[2], "");
  if (daily.date_time == 0) return append_status(status, group.codes[3], "");
  if (daily.version == 0) return append_status(status, group.codes[4], "0.0");
  // An empty daily base is accepted without a code, and compare_with_engine skips it as well.
  if (daily.records == 0) return;
  if (main.date_time > daily.date_time) append_status(status, group.codes[5], "");
  check_daily_age(status, group, daily, now);
}

void compare_format(std::string& status, uint32_t engine_version, const virus_base_info_t& base) {
  // Versions are major × 100 + minor on both sides: engine 500 with a base of 501 gives the
  // newer-format code, and equal versions give nothing.
  if (engine_version < base.version) append_status(status, status_newer_format, short_text(base));
  if (engine_version > base.version) append_status(status, status_older_format, short_text(base));
}

void compare_with_engine(std::string& status, uint32_t engine_version, const group_bases_t& bases) {
  if (bases.main.date_time != 0) compare_format(status, engine_version, bases.main);
  if (bases.daily.date_time != 0 && bases.daily.records != 0) compare_format(status, engine_version, bases.daily);
}

void log_base(int level, const char* format, const std::string& path, const virus_base_info_t& base,
              log_guard_n::site_t place = log_guard_n::here()) {
  agent_log_at(place, level, format, path.c_str(), base.version / 100, base.version % 100, std::to_string(base.date_time).c_str(),
            to_hex32(base.type).c_str(), base.subtype, static_cast<int>(base.records));
}

std::set<std::string> base_paths(const std::vector<std::string>& masks) {
  // A set, so a file that matches two masks is read once and does not count as its own duplicate.
  std::set<std::string> paths;
  for (const std::string& mask : masks) {
    agent_log(11, "[Bases mgr] Looking for bases at %s", mask.c_str());
    try {
      glob_files(mask, paths);
    } catch (const std::exception& e) {
      agent_log(2, "[Bases mgr] Cannot list virus bases at %s: %s", mask.c_str(), e.what());
    }
  }
  return paths;
}

}  // namespace

void append_status(std::string& status, uint32_t code, const std::string& item) {
  if (!status.empty()) status += ' ';
  append_u64(code, status);
  status += ' ';
  quote_string(item.data(), item.size(), status);
}

found_bases_t scan_bases(const std::vector<std::string>& masks) {
  found_bases_t found;
  for (const std::string& path : base_paths(masks)) {
    virus_base_info_t base;
    if (!virus_base_info(path.c_str(), base)) {
      agent_log(2, "Invalid virus base \"%s\" because of wrong format", path.c_str());
      continue;
    }
    // The first base in path order stays in the set; a later equal one goes to duplicates, and its
    // records are not added to the total.
    if (found.records.insert(base).second) {
      found.total += base.records;
      log_base(12, "Found virus base \"%s\" %d.%d @ %s (type %s/%d, records %d)", path, base);
    } else {
      found.duplicates.push_back(base);
      log_base(5, "Invalid viruse base \"%s\" because of duplicate, %d.%d @ %s (type %s/%d, records %d)", path, base);
    }
  }
  return found;
}

bases_report_t judge_bases(uint32_t engine_version, found_bases_t found, const timestamp_t& now) {
  bases_report_t report;
  // With no bases at all, each of the three groups adds its main-missing code as well, so the text
  // has four pairs.
  if (found.records.empty() && found.duplicates.empty()) append_status(report.status_text, status_no_bases, "");
  for (const virus_base_info_t& base : found.records) {
    if (!report.bases_text.empty()) report.bases_text += ' ';
    base.store(report.bases_text, true);
  }
  std::array<group_bases_t, 3> group_bases;
  for (size_t i = 0; i < groups.size(); ++i) {
    group_bases[i] = take_group(found.records, groups[i]);
    check_group(report.status_text, groups[i], group_bases[i], now);
  }
  for (const virus_base_info_t& base : found.records) {
    append_status(report.status_text, status_unknown_type, short_text(base));
  }
  for (const virus_base_info_t& base : found.duplicates) {
    append_status(report.status_text, status_duplicate, short_text(base));
  }
  for (const group_bases_t& bases : group_bases) compare_with_engine(report.status_text, engine_version, bases);
  // Added only when no step above found anything to report, so this code stands alone in the text.
  if (report.status_text.empty()) append_status(report.status_text, status_all_good, "");
  return report;
}
