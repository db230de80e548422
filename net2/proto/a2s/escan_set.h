#pragma once

// The settings of one enterprise scan as the central server's ESCAN command sends them: a settings string of
// format version '1' to '5', made of blank-separated items (an option string, the limits in versions '4' and '5',
// the %-encoded paths and excludes lists). The record is built once from the string and not changed afterwards, so
// a shared pointer to it may be read on any thread. Every parse error is a protocommand_exception; errors of the
// base library's number reader and %-decoder pass through unchanged.

#include <cstdint>
#include <string>
#include <vector>

namespace net2 {
namespace proto {
namespace a2s {

class escan_settings_t {
 public:
  // Action codes of the on_* members; each class of finding accepts only some of them.
  enum action_t : int32_t { report = 0, cure = 1, quarantine = 2, remove = 3, ignore = 4 };
  // Power actions after the scan.
  enum power_t : int32_t { power_none = 0, shutdown = 1, reboot = 2, suspend = 3, hibernate = 4 };

  // Parses the settings string; a string without any blank, or with only one, is %-decoded first (the whole string
  // may arrive encoded). Throws protocommand_exception naming what is wrong.
  explicit escan_settings_t(const std::string& text);

  // Appends the settings string in the record's own version; members that version lacks are left out.
  void store(std::string& out) const;
  // Parses text, re-writes it in the given version ('1' to '5') and replaces text by the %-encoded result.
  static void to_version(char version, std::string& text);
  // Lists the record in the log at level 8.
  void dump() const;

  char version = '1';
  bool heuristic = false;
  bool packed = false;
  bool archives = false;
  bool mail = false;
  bool extra_flag = true;  // not carried by versions '1' and '2'; kept and written back, nothing else reads it
  bool startups = false;
  bool memory = false;
  bool fixed = false;
  bool floppy = false;
  bool boot = false;
  bool rootkits = false;
  bool fast_scan = false;
  bool idle_priority = false;
  bool interactive = false;
  bool disable_network = false;
  int32_t on_infected = report;
  int32_t on_incurable = report;
  int32_t on_suspicious = report;
  int32_t on_archive = report;
  int32_t on_boot = report;
  int32_t on_adware = report;
  int32_t on_dialers = report;
  int32_t on_jokes = report;
  int32_t on_riskware = report;
  int32_t on_hacktools = report;
  int32_t on_mail = report;
  int32_t on_container = report;
  int32_t power_mode = power_none;
  uint32_t MaxScanTime = 0;  // milliseconds
  uint32_t MaxArchiveLevel = 0;
  uint32_t MaxArchiveSize = 0;
  uint32_t MaxCompressionRatio = 0;
  uint32_t MaxSizeToExtract = 0;
  uint32_t RatioCheckThreshold = 0;
  bool entire_system = false;
  std::string paths_text;             // the paths item as received, still %-encoded
  std::string excludes_text;          // the excludes item as received
  std::vector<std::string> paths;     // in received order
  std::vector<std::string> excludes;  // sorted without regard to case, without case-blind duplicates

 private:
  void parse(const std::string& working_text);
  void parse_options(const std::string& options);
  void parse_limits(const std::string& limits);
  void parse_lists(const std::string& paths_item, const std::string& excludes_item);
  void store_options(std::string& out) const;
};

}  // namespace a2s
}  // namespace proto
}  // namespace net2
