/*
 * Checks three conversions against tables of expected results: counters and their source to the
 * statistics line, a found object to the codes of its virus record, and a kind of run to a start
 * code. Each table row is one call with its whole expected value. The tests hold no state between
 * rows.
 */
#include "agent/backend_texts.h"
#include "agent/msg_queue_records.h"

#include <gtest/gtest.h>

#include <string>

namespace {

stat_source_t source(uint32_t app_id, const std::string& uuid, const std::string& user) {
  stat_source_t result;
  result.app_id = app_id;
  result.uuid = uuid;
  result.user = user;
  return result;
}

TEST(statistics_text, writes_sixteen_fields_from_the_counters_and_the_source) {
  struct case_t {
    const char* name;
    stat_counters_t counters;
    stat_source_t source;
    std::string expected;
  };
  // The sixteen fields are uuid, application id, s0, the found sum, s2 to s5, s34, s21, the spam
  // sum, a zero in each row here, s9, s17 with s44 as its high word, s33 in thousands, and the
  // user. The found sum adds s1 and s12 to s16 in 32 bits: 0xFFFFFFFF + 2 + 1 + 1 + 1 + 1 leaves
  // 5. An s33 of 999 still gives 1, so a small count is not lost.
  const case_t cases[] = {
      {"empty counters", {}, source(3, "0", "Unknown"), "0 3 0 0 0 0 0 0 0 0 0 0 0 0 0 Unknown"},
      {"the 45 zero counters are the same as none", make_stat_counters(), source(3, "0", "Unknown"),
       "0 3 0 0 0 0 0 0 0 0 0 0 0 0 0 Unknown"},
      {"s33 999 counts one thousand", {{33, 999}}, source(3, "u", "x"), "u 3 0 0 0 0 0 0 0 0 0 0 0 0 1 x"},
      {"s33 1999 rounds down", {{33, 1999}}, source(3, "u", "x"), "u 3 0 0 0 0 0 0 0 0 0 0 0 0 1 x"},
      {"s33 2000", {{33, 2000}}, source(3, "u", "x"), "u 3 0 0 0 0 0 0 0 0 0 0 0 0 2 x"},
      {"s17 low word and s44 high word", {{17, 5}, {44, 1}}, source(3, "u", "x"),
       "u 3 0 0 0 0 0 0 0 0 0 0 0 4294967301 0 x"},
      {"an empty user", {}, source(3, "u", ""), "u 3 0 0 0 0 0 0 0 0 0 0 0 0 0 %Z"},
      {"the found sum wraps at 2^32", {{1, 0xFFFFFFFFu}, {12, 2}, {13, 1}, {14, 1}, {15, 1}, {16, 1}},
       source(7, "u", "x"), "u 7 0 5 0 0 0 0 0 0 0 0 0 0 0 x"},
      {"each plain field in its place",
       {{0, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}, {34, 60}, {21, 70}, {9, 80}}, source(7, "u", "x"),
       "u 7 10 0 20 30 40 50 60 70 0 0 80 0 0 x"},
      {"spam sum for a mail application", {{19, 1}, {20, 2}, {25, 4}}, source(43, "u", "x"),
       "u 43 0 0 0 0 0 0 0 0 7 0 0 0 0 x"},
      {"no spam sum for other applications", {{19, 1}, {20, 2}, {25, 4}}, source(41, "u", "x"),
       "u 41 0 0 0 0 0 0 0 0 0 0 0 0 0 x"},
      {"a user with a blank is quoted", {}, source(3, "u", "a b"), "u 3 0 0 0 0 0 0 0 0 0 0 0 0 0 a%Sb"},
      {"a user past a record's bound is cut to it", {}, source(3, "u", std::string(16 << 20, 'y')),
       "u 3 0 0 0 0 0 0 0 0 0 0 0 0 0 " + std::string(max_record_name, 'y')},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, statistics_text(c.counters, c.source));
  }
}

TEST(virus_codes, maps_type_treatment_and_action_to_the_virus_record) {
  struct case_t {
    int code;
    int type;
    int treatment;
    uint32_t action;
    uint32_t type_code;
    uint32_t flags;
    bool invalid;
  };
  // Codes 0 to 3 pass through as the action; 4, 9 and -1 give 0xFFFFFFFF. Types 10 and 1000 get
  // type code 4 and the flag bit 1 beside the treatment, so type 1000 with treatment 8 gives 8 | 1
  // = 9.
  const case_t cases[] = {
      {0, 3, 0, 0, 4, 3, true},      // type 3 is invalid, but still or'ed into the flags
      {1, 0, 6, 1, 0, 6, false},     // type 0: flags are the treatment
      {2, 7, 4, 2, 7, 5, false},     // type 7 or's 1
      {3, 2, 1, 3, 2, 3, false},
      {4, 4, 0, 0xFFFFFFFFu, 4, 4, false},
      {9, 9, 0, 0xFFFFFFFFu, 9, 1, false},
      {0, 10, 0, 0, 4, 1, true},
      {0, 1000, 8, 0, 4, 9, true},
      {-1, 1, 0, 0xFFFFFFFFu, 1, 1, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " code " + std::to_string(c.code));
    const virus_codes_t codes = virus_codes(quelt::velld::ObjectInfoEx{"obj", c.code, "", "name", c.type, c.treatment});
    EXPECT_EQ(c.action, codes.action);
    EXPECT_EQ(c.type_code, codes.type_code);
    EXPECT_EQ(c.flags, codes.flags);
    EXPECT_EQ(c.invalid, codes.invalid_type);
  }
}

TEST(cstart_code, follows_the_kind_of_run) {
  // Kinds 0, 1 and 3 have codes of their own. Kind 2 and the values outside 0 to 3 share code 8.
  const std::pair<int, uint32_t> cases[] = {{0, 4}, {1, 1}, {2, 8}, {3, 2}, {4, 8}, {-1, 8}};
  for (const auto& c : cases) EXPECT_EQ(c.second, cstart_code(c.first)) << "kind " << c.first;
}

}  // namespace
