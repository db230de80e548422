/*
 * Holds fixed tables and the functions that read scan results with them. The right names become a
 * map from id to name during static initialisation. The text functions test a flag word in a set
 * order: the value -1 first where they single it out, then bits that override the rest, then a
 * table searched from the top, where the first match decides. The product code selects which bits
 * count as errors, and kind changes how some flags are read.
 */
#include "kern/right_names.h"

#include <iterator>

namespace {

// The position decides the id: "run_scanner" is 1 and "mobility" is 15. An entry inserted or
// removed in the middle would shift the id of every later right, so new names belong at the end.
const char* const right_names_by_id[] = {
    "run_scanner", "run_tervin_nt", "run_tervin_9x", "change_scanner_par", "change_tervin_nt_par",
    "change_tervin_9x_par", "run_tervin_mail", "change_tervin_mail_par", "stop_tervin_nt", "stop_tervin_mail",
    "create_local_schedule", "change_local_policy", "change_agent_settings", "stop_ui", "mobility",
    "run_tervin_srv", "change_tervin_srv_par", "stop_tervin_srv", "start_tervin_gate", "stop_tervin_gate",
    "change_tervin_gate_par", "start_quprotection", "stop_quprotection", "change_quprotection_par",
    "disable_network", "run_antispam", "pause_quprotection", "start_outlook", "stop_outlook", "change_outlook_par",
    "change_lotus_par", "run_nwscan", "change_nwscan_par", "run_nwotf", "change_nwotf_par", "stop_nwotf",
    "run_macos_scan", "change_macos_scan_par", "stop_macos_scan", "run_macos_mon", "change_macos_mon_par",
    "stop_macos_mon", "change_exchange_par", "change_sysprotection", "stop_wince", "change_wince_par",
    "run_linux_scan", "change_linux_scan_par", "stop_linux_scan", "run_linux_tervin", "change_linux_tervin_par",
    "stop_linux_tervin", "uninstall", "linux_standalone_mode", "macos_standalone_mode", "run_macos_srv_scan",
    "change_macos_srv_scan_par", "stop_macos_srv_scan", "run_macos_srv_mon", "change_macos_srv_mon_par",
    "stop_macos_srv_mon", "macos_srv_standalone_mode", "linux_velld_local_wmi", "linux_icapd_local_wmi",
    "linux_samba_local_wmi", "freebsd_velld_local_wmi", "freebsd_icapd_local_wmi", "freebsd_samba_local_wmi",
    "solaris_velld_local_wmi", "solaris_icapd_local_wmi", "solaris_samba_local_wmi", "android_change_scanner_par",
    "android_change_tervin_par", "android_stop_tervin", "android_change_antispam_par",
    "android_change_antitheft_par", "android_change_appfilter_par", "android_change_general_par",
    "wince_mobility", "android_mobility", "change_msisa_par", "android_change_cloud_par", "run_exchange",
    "change_agent_repository_par", "uninstall_scanner", "uninstall_mail", "uninstall_gate",
    "uninstall_quprotection", "uninstall_antispam", "uninstall_outlook", "uninstall_firewall", "uninstall_tervin",
};

std::map<unsigned int, const char*> build_names() {
  std::map<unsigned int, const char*> names;
  unsigned int id = 1;
  for (const char* name : right_names_by_id) names.emplace(id++, name);
  return names;
}

// As an unsigned word this has every bit set, so it matches any single-bit test and has to be
// compared before them.
constexpr d_int32_t processing_error = -1;
constexpr d_uint32_t infected_archive_bit = 0x1000;
constexpr d_uint32_t cured_bit = 0x8;
constexpr int eradicated_kind = 2;
constexpr int behaviour_kind = 3;
constexpr d_uint32_t extended_error_bits = 0x506761E0;
// Made up of the ten bits from "read error" to "archive unpack error" in actions_after_cure; 0x10,
// "incurable", is left out.
constexpr d_uint32_t error_bits = 0x7E1E0;

struct flag_text_t {
  d_uint32_t bits;
  const char* text;
};

// Searched from the top, so what was done to the object wins over an error: 0x220 reads as
// "deleted", not "read error".
const flag_text_t actions_after_cure[] = {
    {0x200, "deleted"},
    {0x800, "renamed"},
    {0x400, "moved"},
    {0x1000000, "locked"},
    {0x2000000, "shutdown"},
    {0x4000000, "ignored"},
    {0x80000000, "engine crashed"},
    {0x10, "incurable"},
    {0x20, "read error"},
    {0x40, "write error"},
    {0x80, "decompression error"},
    {0x2000, "CRC error"},
    {0x4000, "header CRC error"},
    {0x100, "password protected"},
    {0x8000, "no more files in archive"},
    {0x10000, "no memory to process archive"},
    {0x20000, "incomplete archive"},
    {0x40000, "archive unpack error"},
};

// An entry matches when all its bits are set, so combined values stand before their parts: 9 is
// found ahead of 8 and 1, and 3 reads as "infected by modification of" because 2 precedes 1.
const flag_text_t infections[] = {
    {9, "is hacktool"}, {8, "is riskware"}, {7, "is joke"}, {6, "is dialer"},
    {5, "is adware"}, {2, "infected by modification of"}, {4, "probably infected by"}, {1, "infected by"},
};

d_uint32_t bits_of(d_int32_t flags) { return static_cast<d_uint32_t>(flags); }

unsigned char build_flags[2] = {0, 0};

}  // namespace

namespace rights {
namespace values {
namespace statics {
const std::map<unsigned int, const char*> names = build_names();
}  // namespace statics
}  // namespace values
}  // namespace rights

const char* const id_qltbases = "10-qltbases";
const char* const id_qltwince = "20-qltwince";
const char* const id_qltandroid = "20-qltandroid";
const char* const id_qltnews = "80-qltnews";

shell_build_t ctShellBuild = {9, 0, build_flags, 2013, 10, 22, 0};

bool uses_extended_error_bits(d_uint32_t product_code) {
  switch (product_code) {
    case 14: case 37: case 38: case 57: case 58:
      return true;
    default:
      return false;
  }
}

bool in_second_code_set(d_uint32_t product_code) {
  switch (product_code) {
    case 14: case 38: case 54: case 57: case 58:
      return true;
    default:
      return false;
  }
}

bool never_true() { return false; }

bool has_low_three_bits(d_uint32_t value) { return (value & 7) != 0; }

bool is_scan_error(d_int32_t flags, d_uint32_t product_code) {
  // Catches -1 and any other word with the top bit, "engine crashed", which neither mask contains.
  if (flags < 0) return true;
  // One mask replaces the other: 0x200000 is an error only for the extended products, 0x8000 only
  // for the rest.
  d_uint32_t mask = uses_extended_error_bits(product_code) ? extended_error_bits : error_bits;
  return (bits_of(flags) & mask) != 0;
}

const char* action_text(d_int32_t flags, int kind) {
  if (flags == processing_error) return "processing error";
  // The cure bit hides the table: 0x208 gives "cured", not "deleted".
  if (bits_of(flags) & cured_bit) return kind == eradicated_kind ? "eradicated" : "cured";
  for (const flag_text_t& action : actions_after_cure)
    if (bits_of(flags) & action.bits) return action.text;
  return "reported";
}

const char* infection_text(d_int32_t flags) {
  for (const flag_text_t& infection : infections)
    if ((bits_of(flags) & infection.bits) == infection.bits) return infection.text;
  return "unknown infection type";
}

const char* scan_result_text(int kind, d_int32_t flags) {
  if (flags == processing_error) return "processing error";
  if (bits_of(flags) & infected_archive_bit) return "infected archive";
  if (kind != behaviour_kind) return infection_text(flags);
  // For this kind the infection bits are not looked at; only zero or non-zero counts.
  return flags != 0 ? "virus activity" : "behaviour blocker";
}

bool is_infection(int kind, d_int32_t flags) {
  if (flags == processing_error) return false;
  if (bits_of(flags) & infected_archive_bit) return true;
  // Bit 0 alone decides, so 9 is an infection and 8, plain riskware, is not.
  if (kind != behaviour_kind) return (bits_of(flags) & 1) != 0;
  return false;
}

const char* object_type_text(d_int16_t type) {
  switch (type) {
    case 0: case 2:
      return "base";
    case 3: case 5:
      return "malware";
    case 4: case 6:
      return "riskware";
    case -1:
      return "unknown";
    default:
      return "invalid";
  }
}

const std::string& module_banner() {
  // Built on the first call; later calls return the same string.
  static const std::string banner = std::string("Quelt Support Module  Build 9.00.0.201310220 (") + "Linux" + "/x86)";
  return banner;
}
