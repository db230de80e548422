#pragma once

// What the enterprise backend sends the central server for the daemons' reports, as pure functions of the report.

#include <cstdint>
#include <string>

#include "agent/backend.h"

// The VIRUS record's numbers for one infection record.
struct virus_codes_t {
  uint32_t action = 0;     // the record's second field when 0 to 3, else all bits set
  uint32_t type_code = 0;  // the infection type; 3 and anything above 9 are invalid and become 4
  uint32_t flags = 0;      // the treatment, or'ed with the type (1 to 4) or with 1 (5 and above)
  bool invalid_type = false;
};

virus_codes_t virus_codes(const quelt::velld::ObjectInfoEx& record);

// The sixteen blank-separated fields of a STATISTICS record; an absent counter counts 0, and the user is cut as a
// record's user is (cut_record_text).
std::string statistics_text(const stat_counters_t& counters, const stat_source_t& source);

// The CSTART code of a running application's kind: 1 → 1, 3 → 2, 0 → 4, any other → 8.
uint32_t cstart_code(int kind);
