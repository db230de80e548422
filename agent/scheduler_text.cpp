/*
 * Turns the central server's schedule text into the scheduler's job sets in two passes. The first
 * splits the text into tokens and files each typed value in a nested map by item, section and key;
 * the second walks that map and makes a task from an item's Action section and a job from its Time
 * section. Typed getters join the passes: a missing key or a value of the wrong kind throws, and
 * the loop over the items turns that into one skipped item. Jobs gather in local sets that are
 * swapped with the caller's only at the end, so the code keeps no schedule of its own between
 * calls.
 */
#include "agent/scheduler_text.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/algorithm/string/split.hpp>

#include "agent/log_mgr.h"
#include "ipc/qu_log.h"
#include "ipc/qu_peer_log_limit.h"
#include "kern/number.h"
#include "kern/text.h"
#include "net2/proto/a2s/server_lines.h"

namespace scheduler {

namespace {

// Must match the positions enumerated below, since parse_schedule steps through the tokens by this
// amount.
const size_t group_size = 6;

// Every text of a schedule is the central server's, and the server may send a schedule again without pause: what a
// line quotes of it is cut and escaped, and a line written at the default levels is limited for its kind.
using quelt::ipc::Printable;
using quelt::ipc::QuRemoteLineKind;
using net2::proto::a2s::central_server;

// Positions inside a group of six tokens.
enum { section_at = 0, key_at = 1, id_at = 2, type_at = 3, text_at = 4, number_at = 5 };

// Adjacent blanks are not merged, because an unused value arrives as an empty token and must keep
// its position. An empty text still gives one empty token, so parse_schedule can take the front
// without a check.
std::vector<std::string> split_on_blanks(const std::string& text) {
  std::vector<std::string> tokens;
  boost::algorithm::split(tokens, text, [](char c) { return c == ' '; });
  return tokens;
}

uint32_t read_number(const std::string& token) { return string_to_num_strict(lstr_t(token)); }

// The type code decides which of the two value tokens is read; the other is ignored, whatever it
// holds. It also fixes the variant's alternative, so a State sent with type "2" parses here but
// makes number_of throw later.
item_value read_value(const std::string* group) {
  const std::string& type = group[type_at];
  if (type == "0") {
    std::string text;
    dequote_string(lstr_t(group[text_at]), text);
    return text;
  }
  if (type == "1" || type == "3" || type == "4") return read_number(group[number_at]);
  if (type == "2") {
    const std::string& flag = group[number_at];
    if (flag == "1") return true;
    if (flag == "0") return false;
    throw std::runtime_error("bool format unrecognized: " + flag);
  }
  throw std::runtime_error("format unrecognized: " + type);
}

const item_section& find_section(const schedule_item& item, const std::string& name) {
  const schedule_item::const_iterator found = item.find(name);
  if (found == item.end()) throw not_found_t(name);
  return found->second;
}

const item_value& find_key(const item_section& section, const std::string& name) {
  const item_section::const_iterator found = section.find(name);
  if (found == section.end()) throw not_found_t(name);
  return found->second;
}

// A value of another kind makes boost::get throw bad_get, a std::exception, so build_jobs skips
// this one item.
uint32_t number_of(const item_section& section, const std::string& key) {
  return boost::get<uint32_t>(find_key(section, key));
}

// The reference points into the item map and is good only while that map lives and the entry stays
// unchanged.
const std::string& text_of(const item_section& section, const std::string& key) {
  return boost::get<std::string>(find_key(section, key));
}

bool flag_of(const item_section& section, const std::string& key) { return boost::get<bool>(find_key(section, key)); }

// Hour and Minute are not limited to a day: the time of day is Hour hours plus Minute minutes, computed in 64 bits.
// One beyond the span the date library covers (years 1400 to 9999) can never give a date and is refused.
time_duration time_of_day(uint32_t hour, uint32_t minute) {
  // The day count is a difference, so the check adds one to include the last day: 3141084 + 1 days
  // are 75386040 hours, and Hour 75386040 with Minute 0 is the first value refused.
  const int64_t span_days = (boost::gregorian::date(9999, 12, 31) - boost::gregorian::date(1400, 1, 1)).days();
  // Hour 25 with Minute 90 gives 95400 seconds, or 26:30:00. In 32 bits the product would wrap:
  // Hour 1193047 would come out as 1904 seconds.
  const int64_t seconds = int64_t(hour) * 3600 + int64_t(minute) * 60;
  if (seconds >= (span_days + 1) * 86400) {
    throw std::out_of_range("Time of day out of range: Hour " + std::to_string(hour) + ", Minute " +
                            std::to_string(minute));
  }
  return boost::posix_time::seconds(seconds);
}

time_duration read_time_of_day(const item_section& time) {
  const uint32_t hour = number_of(time, "Hour");
  const uint32_t minute = number_of(time, "Minute");
  return time_of_day(hour, minute);
}

task_ptr_t build_run_task(const item_section& action) {
  boost::intrusive_ptr<run_task_t> task(new run_task_t);
  task->synchronous = flag_of(action, "Synchronous");
  task->path = text_of(action, "Path");
  // Args -a "b c" becomes the two arguments -a and b c. An unclosed quote throws, and the
  // half-built task is freed by its pointer.
  split_command_line(text_of(action, "Args"), task->args);
  return task;
}

task_ptr_t build_log_task(const item_section& action) {
  boost::intrusive_ptr<log_task_t> task(new log_task_t);
  task->message = text_of(action, "Log");
  return task;
}

task_ptr_t build_escan_task(const item_section& action) {
  boost::intrusive_ptr<escan_task_t> task(new escan_task_t);
  task->settings = text_of(action, "ScanMode");
  agent_log(11, "[Scheduler] Escan settings: %s", Printable(task->settings).c_str());
  return task;
}

// A new task for the item's Action section, or none for a class this agent does not run.
task_ptr_t build_task(const item_section& action) {
  const std::string& task_class = text_of(action, "Class");
  // Read before the class is looked at, so an item without a Name is reported as unparsable even
  // when its class is not supported either.
  const std::string& name = text_of(action, "Name");
  task_ptr_t task;
  if (task_class == "log_job_t") {
    task = build_log_task(action);
  } else if (task_class == "unix_escan_job_t") {
    task = build_escan_task(action);
  } else if (task_class == "run_job_t") {
    task = build_run_task(action);
  } else {
    agent_log(11, "[Scheduler] task_class \"%s\" is not supported", Printable(task_class).c_str());
    return task;
  }
  task->name = name;
  return task;
}

// The periodic job of a Time class, its own fields read from the section; null for a class that is not periodic.
periodic_job_ptr_t make_periodic_job(const std::string& time_class, const item_section& time) {
  if (time_class == "every_N_mins_job_t") {
    boost::intrusive_ptr<every_n_mins_job_t> job(new every_n_mins_job_t);
    // Every 0 is raised to 1, so the interval is at least one minute.
    job->minutes = std::max<uint32_t>(number_of(time, "Every"), 1);
    return job;
  }
  if (time_class == "hourly_job_t") {
    boost::intrusive_ptr<hourly_job_t> job(new hourly_job_t);
    job->minute = number_of(time, "Minute");
    return job;
  }
  if (time_class == "daily_job_t") {
    boost::intrusive_ptr<daily_job_t> job(new daily_job_t);
    job->time_of_day = read_time_of_day(time);
    return job;
  }
  if (time_class == "weekly_job_t") {
    // Day counts from Monday (0) to Sunday (6); the job counts from Sunday. The whole value is checked before
    // it is shifted, so no Day wraps into the range.
    const uint32_t day = number_of(time, "Day");
    boost::intrusive_ptr<weekly_job_t> job(new weekly_job_t);
    job->time_of_day = read_time_of_day(time);
    if (day > 6) throw std::out_of_range("Weekday is out of range 0..6");
    // Monday 0 becomes 1, Saturday 5 becomes 6 and Sunday 6 becomes 0.
    job->weekday = boost::gregorian::greg_weekday(day == 6 ? 0 : day + 1);
    return job;
  }
  if (time_class == "monthly_job_t") {
    const uint32_t day = number_of(time, "Day");
    boost::intrusive_ptr<monthly_job_t> job(new monthly_job_t);
    job->time_of_day = read_time_of_day(time);
    job->day = day;
    return job;
  }
  return periodic_job_ptr_t();
}

// The set orders its members by pointer, so two items with the same content give two separate
// jobs.
template <class job_type>
void file_job(std::set<boost::intrusive_ptr<job_type>>& set, const task_ptr_t& task) {
  boost::intrusive_ptr<job_type> job(new job_type);
  job->task = task;
  set.insert(job);
}

// The class is tried as a start job, then as an end job, then as a periodic one. run_if_missed
// reaches only periodic jobs; for the other two it is dropped.
void build_time_rule(job_sets_t& sets, const item_section& time, bool run_if_missed, const task_ptr_t& task,
                     const now_source_t& now) {
  const std::string& time_class = text_of(time, "Class");
  if (time_class == "at_start_job_t") return file_job(sets.at_start_jobs, task);
  if (time_class == "at_end_job_t") return file_job(sets.at_end_jobs, task);
  const periodic_job_ptr_t job = make_periodic_job(time_class, time);
  if (!job) {
    static const QuRemoteLineKind kind{"scheduling policy is not supported", central_server};
    agent_server_log(1, kind, "scheduling policy \"%s\" is not supported", Printable(time_class).c_str());
    return;
  }
  job->task = task;
  job->run_if_missed = run_if_missed;
  // Insertion comes last, so a job whose scheduling throws never enters the set.
  job->schedule(now());
  sets.periodic_jobs.insert(job);
}

void build_item(job_sets_t& sets, const std::string& id, const schedule_item& item, const now_source_t& now) {
  const uint32_t state = number_of(find_section(item, "Job"), "State");
  // Bit 0 of State enables the item and bit 1 asks for missed runs: 3 sets both, 1 only enables,
  // and 2 is skipped as disabled. A disabled item's Action and Time are not looked at, so faults
  // in them go unreported.
  if ((state & 1) == 0) {
    agent_log(11, "Skipping disabled job with id %s", Printable(id).c_str());
    return;
  }
  const task_ptr_t task = build_task(find_section(item, "Action"));
  // An unsupported task class has already been logged by build_task, so the item ends here without
  // an error.
  if (!task) return;
  const bool run_if_missed = (state & 2) != 0;
  build_time_rule(sets, find_section(item, "Time"), run_if_missed, task, now);
}

}  // namespace

void parse_schedule(const std::string& text, item_map& items) {
  items.clear();
  const std::vector<std::string> tokens = split_on_blanks(text);
  // Held in 64 bits so that the product below stays exact even where size_t has 32; there a count
  // of 715827883 would wrap to 2.
  const uint64_t count = read_number(tokens.front());
  // "1 Job State 7 1  1" has seven tokens, the sixth empty, and passes as 1 * 6 + 1. A trailing
  // blank adds a token and fails. The check also guarantees that each group pointer below has six
  // tokens behind it.
  if (tokens.size() != count * group_size + 1) throw std::runtime_error("invalid number of tokens");
  for (size_t at = 1; at < tokens.size(); at += group_size) {
    const std::string* group = &tokens[at];
    items[group[id_at]][group[section_at]][group[key_at]] = read_value(group);
  }
}

void build_jobs(job_sets_t& sets, const item_map& items, const now_source_t& now) {
  for (const item_map::value_type& entry : items) {
    const std::string& id = entry.first;
    // Items under these two ids build no job and log nothing, though their values must still
    // parse. Ids are compared as received, since only text values are decoded.
    if (id == "%Z" || id == "0") continue;
    // An item touches the sets only in its last step, so one that throws leaves nothing behind and
    // the loop goes on.
    try {
      build_item(sets, id, entry.second, now);
    } catch (const std::exception& e) {
      static const QuRemoteLineKind kind{"Skipping unparsable item", central_server};
      agent_server_log(1, kind, "Skipping unparsable item with id %s: %s", Printable(id).c_str(),
                       Printable(e.what()).c_str());
    }
  }
}

bool build_schedule(const std::string& text, job_sets_t& sets, const now_source_t& now) {
  job_sets_t fresh;
  try {
    item_map items;
    parse_schedule(text, items);
    // Skipped items do not count as failure: a text whose items are all skipped, or the text "0",
    // still returns true and replaces the caller's sets with empty ones.
    build_jobs(fresh, items, now);
  } catch (const std::exception& e) {
    static const QuRemoteLineKind kind{"Schedule parse failed", central_server};
    agent_server_log(1, kind, "[Scheduler] Schedule parse failed: %s", Printable(e.what()).c_str());
    return false;
  }
  // The previous sets move into the local variable and are released on return; a job referenced
  // elsewhere lives on until that reference goes.
  std::swap(sets, fresh);
  return true;
}

}  // namespace scheduler
