/*
 * Turns typed values into groups of six tokens and joins them into one line separated by spaces.
 * The value helpers make the groups, append merges lists, and schedule_text writes them out.
 */
#pragma once

// Builds schedule texts for tests: one token group per value, then the item count in front.

#include <cstdint>
#include <string>
#include <vector>

#include "kern/text.h"

namespace schedule_groups_n {

// One token group of the schedule text.
struct group_t {
  // The helpers fill these by position, so the order of declaration matters.
  std::string section, key, id, type, text, number;
};

inline group_t text_value(const std::string& id, const std::string& section, const std::string& key,
                          const std::string& text) {
  std::string quoted;
  quote_string(text.data(), text.size(), quoted);
  return {section, key, id, "0", quoted, "0"};
}

inline group_t number_value(const std::string& id, const std::string& section, const std::string& key,
                            uint32_t number) {
  return {section, key, id, "1", "%Z", std::to_string(number)};
}

inline group_t flag_value(const std::string& id, const std::string& section, const std::string& key, bool flag) {
  return {section, key, id, "2", "%Z", flag ? "1" : "0"};
}

// A single flag_value("7", "s", "k", true) gives "1 s k 7 2 %Z 1"; an empty list gives "0".
inline std::string schedule_text(const std::vector<group_t>& groups) {
  std::string text = std::to_string(groups.size());
  for (const group_t& g : groups) {
    for (const std::string* token : {&g.section, &g.key, &g.id, &g.type, &g.text, &g.number}) text += " " + *token;
  }
  return text;
}

inline void append(std::vector<group_t>& to, const std::vector<group_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace schedule_groups_n
