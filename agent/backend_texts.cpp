/*
 * Turns a daemon's infection record or counter map into the numbers and the text line meant for
 * the central server. The functions keep no state, so they may be called in any order. A counter
 * absent from the map reads as 0, so a partial map still gives a complete record.
 */
#include "agent/backend_texts.h"

#include "agent/msg_queue_records.h"
#include "kern/text.h"

namespace {

uint32_t counter(const stat_counters_t& counters, uint32_t id) {
  const stat_counters_t::const_iterator found = counters.find(id);
  return found == counters.end() ? 0 : found->second;
}

bool is_mail_app(uint32_t app_id) { return app_id == 40 || app_id == 43 || app_id == 44; }

// Rounds down to thousands but keeps a small non-zero value visible: 0 gives 0, 1 to 1999 give 1
// and 2500 gives 2.
uint32_t in_thousands(uint32_t value) {
  if (value == 0) return 0;
  if (value < 1000) return 1;
  return value / 1000;
}

}  // namespace

virus_codes_t virus_codes(const quelt::velld::ObjectInfoEx& record) {
  const uint32_t type = static_cast<uint32_t>(record.type);
  const uint32_t action = static_cast<uint32_t>(record.code);
  virus_codes_t codes;
  codes.action = action <= 3 ? action : 0xFFFFFFFFu;
  codes.invalid_type = type == 3 || type >= 10;
  // An invalid type replaces the code but not the flags: with treatment 0, type 3 gives code 4 and
  // flags 3, type 12 gives code 4 and flags 1.
  codes.type_code = codes.invalid_type ? 4 : type;
  codes.flags = static_cast<uint32_t>(record.treatment);
  if (type >= 1 && type <= 4) codes.flags |= type;
  if (type >= 5) codes.flags |= 1;
  return codes;
}

std::string statistics_text(const stat_counters_t& counters, const stat_source_t& source) {
  const auto s = [&counters](uint32_t id) { return counter(counters, id); };
  const uint32_t found = s(1) + s(12) + s(13) + s(15) + s(16) + s(14);
  const uint32_t spam = is_mail_app(source.app_id) ? s(20) + s(19) + s(25) : 0;
  // Counter 44 is the high half and counter 17 the low half: 1 and 5 give 4294967301.
  const uint64_t wide = static_cast<uint64_t>(s(44)) << 32 | s(17);
  // Cut before quoting, so the limit applies to the raw name and cannot split an escape.
  const std::string name = cut_record_text(source.user, max_record_name);
  std::string user;
  quote_string(name.data(), name.size(), user);

  std::string text = source.uuid;
  for (const uint64_t field : {uint64_t(source.app_id), uint64_t(s(0)), uint64_t(found), uint64_t(s(2)),
                               uint64_t(s(3)), uint64_t(s(4)), uint64_t(s(5)), uint64_t(s(34)), uint64_t(s(21)),
                               uint64_t(spam), uint64_t(0), uint64_t(s(9)), wide, uint64_t(in_thousands(s(33)))}) {
    text += ' ' + std::to_string(field);
  }
  return text + ' ' + user;
}

uint32_t cstart_code(int kind) {
  switch (kind) {
    case 1: return 1;
    case 3: return 2;
    case 0: return 4;
    default: return 8;
  }
}
