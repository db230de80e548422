#pragma once

// The judgement of the installed virus bases: which base files exist, and what the central server is told about
// them. The status text is a list of "<code> <item>" pairs, the bases text the found bases' long texts. Runs in the
// bases manager's strand; keeps no state.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kern/timestamp.h"
#include "kern/virus_base.h"

struct found_bases_t {
  std::set<virus_base_info_t> records;         // newest first; the valid bases
  std::vector<virus_base_info_t> duplicates;   // in the order found
  uint32_t total = 0;                          // records of the valid bases, wrapping
};

// Reads the header of every file the masks find (each mask split at its last "/", the file mask matched against
// the names). A mask whose directory is missing or unreadable gives a WARNING and no files, so the missing bases
// are reported as missing.
found_bases_t scan_bases(const std::vector<std::string>& masks);

// Appends " <code> <item>" (no blank before the first pair) with the item percent-escaped; "" becomes "%Z".
void append_status(std::string& status, uint32_t code, const std::string& item);

struct bases_report_t {
  std::string bases_text;
  std::string status_text;
};

// The texts for an engine of the given (non-zero) version and the bases found, at the time now.
bases_report_t judge_bases(uint32_t engine_version, found_bases_t found, const timestamp_t& now);
