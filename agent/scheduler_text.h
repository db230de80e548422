#pragma once

// The central server's schedule text and the jobs built from it. The text is blank-separated tokens (every blank
// separates, so two in a row enclose an empty token): an item count N, then N groups of six tokens, each giving
// one value: section, key, item id, type code ("0" %-escaped text, "1" "3" "4" unsigned number, "2" flag "1"/"0"),
// text value, number value. Groups with the same item id form one schedule item, which becomes one job with its
// task. A fault in the text as a whole rejects the whole text; a fault in one item skips only that item.

#include <cstdint>
#include <map>
#include <string>

#include <boost/variant.hpp>

#include "agent/scheduler_jobs.h"

namespace scheduler {

// Exactly one of a number, a text or a flag; reading it as another kind throws boost::bad_get.
typedef boost::variant<uint32_t, std::string, bool> item_value;
typedef std::map<std::string, item_value> item_section;     // key name -> value
typedef std::map<std::string, item_section> schedule_item;  // section name -> keys
typedef std::map<std::string, schedule_item> item_map;      // item id -> sections; ids in byte order

// Empties items and fills it from the text; a later value for the same (id, section, key) replaces an earlier
// one. Throws std::runtime_error ("invalid number of tokens", "format unrecognized: <type>", "bool format
// unrecognized: <value>"), the number reader's number_format_exception or the decoder's quoted_format_exception;
// items is then partly filled.
void parse_schedule(const std::string& text, item_map& items);

// Builds every item, in byte order of the ids, into a job that is added to its set; periodic jobs are scheduled
// from now() first. Never throws for one item's fault: the item is skipped with a log line.
void build_jobs(job_sets_t& sets, const item_map& items, const now_source_t& now);

// Parses the text and builds it into fresh sets. On success the fresh sets replace `sets` and true is returned; on
// any failure "[Scheduler] Schedule parse failed: %s" is logged, false is returned and `sets` is left untouched,
// so a rejected text never costs the jobs already known.
bool build_schedule(const std::string& text, job_sets_t& sets, const now_source_t& now);

}  // namespace scheduler
