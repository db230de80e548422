// Every kind of stored item, read back after one of its numbers was changed on disk. The archive text carries class
// ids, object ids, tracking flags, versions, counts and lengths among the values; whatever a number becomes, the
// reader loads the item or refuses it with an exception, and never lets it take the process down.

#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/archive/text_oarchive.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/set.hpp>

#include "agent/app_config.h"
#include "agent/item_archive.h"
#include "agent/msg_queue_journal.h"
#include "agent/msg_queue_records.h"
#include "agent/rights_archive.h"
#include "agent/scheduler_store.h"
#include "memory_cache.h"

namespace {

// Gives the text that a Boost text archive makes of the value, in the form the agent's items are
// stored in.
template <class T>
std::string archive_text(const T& value) {
  std::ostringstream text;
  {
    // The archive has to be gone before the text is taken, because its destructor writes the
    // closing line break; hence the inner block.
    boost::archive::text_oarchive archive(text);
    archive << value;
  }
  return text.str();
}

// One record of each kind, and a second statistics record. A Boost archive describes a class just
// at its first object, so the second one is stored in the shorter form. The journal seeds pick
// records 0, 2 and 3 by position, so a change of order here changes what they cover.
stat_records_t stat_queue() {
  return {new begin_cmd_t("run-1", 3, "user", 812, 1000), new end_cmd_t("run-1", 3, 0),
          new virus_cmd_t("origin", 1, 2, 3, 4, "EICAR", "/tmp/x", "info", "origin info"),
          new statistics_cmd_t("1 2 3"), new statistics_cmd_t("4 5 6")};
}

// Each key repeats the number its command was made with. The value "a b" holds a blank, which the
// archive can store because it writes the length in front of the text; the second command has an
// empty configuration.
conf_records_t conf_queue() {
  app_config_t config;
  config["Key"] = "a b";
  return {{3, new conf_cmd_t(3, config)}, {7, new conf_cmd_t(7, app_config_t())}};
}

// The second record has an empty text, so a stored length of 0 is among the numbers that get
// changed.
jobx_records_t jobx_queue() { return {new jobx_cmd_t(true, "job", "done"), new jobx_cmd_t(false, "other", "")}; }

// Makes a task of the wanted kind with its name set; the caller fills in the fields of that kind.
template <class task_type>
boost::intrusive_ptr<task_type> task_named(const std::string& name) {
  boost::intrusive_ptr<task_type> task(new task_type);
  task->name = name;
  return task;
}

// The job shares the task and does not copy it, so one task can serve several jobs.
template <class job_type>
boost::intrusive_ptr<job_type> job_with(const scheduler::task_ptr_t& task) {
  boost::intrusive_ptr<job_type> job(new job_type);
  job->task = task;
  return job;
}

// Every job kind and every task kind, with periodic jobs that have run and been scheduled.
scheduler::job_sets_t job_sets() {
  using namespace scheduler;
  job_sets_t sets;
  // Each of the three tasks is used by more than one job. Within the periodic set, scan belongs to
  // the every-n-minutes and the weekly job, and log to the hourly and the monthly one.
  const auto run = task_named<run_task_t>("run");
  run->synchronous = true;
  run->path = "/bin/true";
  run->args = {"-a", "b c"};
  const auto log = task_named<log_task_t>("log");
  log->message = "hello";
  const auto scan = task_named<escan_task_t>("scan");
  scan->settings = "5 settings";
  sets.at_start_jobs.insert(job_with<at_start_job_t>(run));
  sets.at_end_jobs.insert(job_with<at_end_job_t>(log));
  // Fixed times, not the clock, keep the seed text the same in each run.
  const ptime last = boost::posix_time::time_from_string("2024-01-02 03:04:05");
  const ptime next = boost::posix_time::time_from_string("2024-01-02 04:04:05");
  const auto every = job_with<every_n_mins_job_t>(scan);
  every->minutes = 60;
  every->last_run = last;
  every->next_run = next;
  const auto hourly = job_with<hourly_job_t>(log);
  hourly->minute = 15;
  const auto daily = job_with<daily_job_t>(run);
  // 26 hours is more than a day; a time_duration holds such a value unchanged, so the seed carries
  // it as it is.
  daily->time_of_day = boost::posix_time::hours(26);
  daily->run_if_missed = true;
  const auto weekly = job_with<weekly_job_t>(scan);
  // Weekday 0 is Sunday in Boost's calendar.
  weekly->weekday = boost::gregorian::greg_weekday(0);
  weekly->time_of_day = boost::posix_time::minutes(90);
  const auto monthly = job_with<monthly_job_t>(log);
  monthly->day = 31;
  monthly->time_of_day = boost::posix_time::hours(23) + boost::posix_time::minutes(59);
  sets.periodic_jobs = {every, hourly, daily, weekly, monthly};
  return sets;
}

// A stored kind: its seed texts and how the agent reads one of them.
struct kind_t {
  const char* name;
  std::vector<std::string> seeds;
  // Returning means that the text was loaded, and throwing a std::exception means that it was
  // refused. The readers below are all brought to this form.
  std::function<void(const std::string&)> read;
};

// The value is thrown away: what counts is whether decode_item returns or throws.
template <class T>
void decode_as(const std::string& text) {
  T value;
  decode_item(text, value);
}

// Takes the records by value, so applying an entry adds to or removes from this call's own
// container.
template <class T>
void apply_to(const std::string& entry, T records) {
  apply_entry(entry, records);
}

// load_job_sets reports refused sets in its result, so this turns a refusal into the exception
// that kind_t::read promises. On the way it checks that the refused text was kept under the item's
// name with ".bad" added.
void load_as_job_sets(const std::string& item, const std::string& text) {
  memory_cache_t cache;
  cache.items[item] = text;
  scheduler::job_sets_t sets;
  const scheduler::refused_sets_t refused = scheduler::load_job_sets(cache, sets);
  if (refused.empty()) return;
  EXPECT_EQ(text, cache.items[item + ".bad"]) << "a refused set is set aside";
  // If another item than the asked one were refused, at() would throw out_of_range, which the
  // callers also see as a refusal.
  throw std::runtime_error(refused.at(item));
}

// Builds the seeds with the same functions that write the items, so they follow a change of format
// by themselves. The three job sets come from one save_job_sets call, which stores each under its
// own name. A journal entry is read by applying it to a queue, the other kinds by decoding the
// whole text.
std::vector<kind_t> stored_kinds() {
  memory_cache_t sets;
  scheduler::save_job_sets(sets, job_sets());
  rights_t rights;
  rights[1] = 5;
  rights[2] = 7;
  app_config_t config;
  config["Path"] = "a b";
  config["Threads"] = "4";
  // The jobx entries and the queue they are applied to come from this one call, as the lambda
  // below keeps a copy of the container. The stat and conf readers build a new queue for each read
  // instead.
  const jobx_records_t jobx = jobx_queue();
  return {
      {"stat-queue", {archive_text(stat_queue())}, decode_as<stat_records_t>},
      {"conf-queue", {archive_text(conf_queue())}, decode_as<conf_records_t>},
      {"jobx-queue", {archive_text(jobx_queue())}, decode_as<jobx_records_t>},
      {"stat journal entry",
       {added_entry(stat_queue()[0]), added_entry(stat_queue()[2]), added_entry(stat_queue()[3])},
       [](const std::string& entry) { apply_to(entry, stat_queue()); }},
      {"conf journal entry",
       {added_entry(conf_queue()[3]), sent_entry(*conf_queue()[3])},
       [](const std::string& entry) { apply_to(entry, conf_queue()); }},
      {"jobx journal entry",
       {added_entry(*jobx.begin()), sent_entry(*jobx.begin())},
       [jobx](const std::string& entry) { apply_to(entry, jobx); }},
      {"rights", {archive_text(rights)}, decode_as<rights_t>},
      {"configuration", {archive_text(config)}, decode_as<app_config_t>},
      {"start-schedule", {sets.items["start-schedule"]},
       [](const std::string& text) { load_as_job_sets("start-schedule", text); }},
      {"end-schedule", {sets.items["end-schedule"]},
       [](const std::string& text) { load_as_job_sets("end-schedule", text); }},
      {"periodic-schedule", {sets.items["periodic-schedule"]},
       [](const std::string& text) { load_as_job_sets("periodic-schedule", text); }},
  };
}

// The text split into its blank-separated tokens, each kept with the separator after it.
std::vector<std::string> tokens_of(const std::string& text) {
  // The tokens joined again give exactly the text, which the test relies on when it swaps a single
  // one. Two separators in a row give a token that is just the second separator.
  std::vector<std::string> tokens;
  std::string token;
  for (const char c : text) {
    token += c;
    if (c == ' ' || c == '\n') {
      tokens.push_back(token);
      token.clear();
    }
  }
  // A text that does not end in a separator leaves its last token here.
  if (!token.empty()) tokens.push_back(token);
  return tokens;
}

// True for "-3 " and "60\n", false for a lone "-", an empty word and "not-a-date-time ". Digits
// inside a stored string count too, such as the three in "1 2 3".
bool is_number(const std::string& token) {
  const size_t digits = token.find_first_of(" \n");
  const std::string word = token.substr(0, digits);
  if (word.empty()) return false;
  const size_t first = word[0] == '-' ? 1 : 0;
  return first < word.size() && word.find_first_not_of("0123456789", first) == std::string::npos;
}

// Changes one number at a time, each to all the replacements, and reads the result. Both outcomes
// are fine, so nothing is asserted about them; a crash, or an exception that is no std::exception,
// is what makes the test fail.
TEST(stored_items, every_number_of_every_kind_changed_loads_or_is_refused) {
  // Among these are a negative number, 70000, which is past 16 bits, and 2147483648, one more than
  // a signed 32-bit number can hold.
  const char* const replacements[] = {"-3", "0", "9", "3000", "70000", "2147483648"};
  for (const kind_t& kind : stored_kinds()) {
    for (const std::string& seed : kind.seeds) {
      // If the seed itself were refused, its changed forms could be refused for the same reason
      // and the test would show nothing.
      ASSERT_NO_THROW(kind.read(seed)) << kind.name << ": the seed itself must load\n" << seed;
      const std::vector<std::string> tokens = tokens_of(seed);
      for (size_t at = 0; at < tokens.size(); ++at) {
        if (!is_number(tokens[at])) continue;
        const size_t end = tokens[at].find_first_of(" \n");
        // The separator stays with the replacement, so the tokens around it keep their places.
        const std::string separator = end == std::string::npos ? "" : tokens[at].substr(end);
        for (const char* replacement : replacements) {
          std::string text;
          for (size_t i = 0; i < tokens.size(); ++i) text += i == at ? replacement + separator : tokens[i];
          SCOPED_TRACE(std::string(kind.name) + " token " + std::to_string(at) + " as " + replacement + ": " + text);
          try {
            kind.read(text);
          } catch (const std::exception&) {
          }
        }
      }
    }
  }
}

// 22 is the length of the signature that follows it, and 18 is the archive version the Boost
// library writes. The exact texts below hold just for a library that writes this version. Their
// strings are stored the same way, length first: 16 before statistics_cmd_t, 17 before the time
// stamp, 3 before "1 2".
const std::string header = "22 serialization::archive 18 ";
// One statistics record, as the Boost text archive writes a statistics queue.
const std::string stat_item = header + "0 0 1 0 1 16 statistics_cmd_t 1 0\n0 0 0 0 0 17 20240102030405678 3 1 2\n";
// One every-60-minutes job with a log task, as the Boost text archive writes the periodic set.
const std::string periodic_item = header +
                                  "0 0 1 0 0 0 2 29 scheduler::every_n_mins_job_t 1 0\n0 0 0 0 0 0 0 6 "
                                  "21 scheduler::log_task_t 1 0\n1 0 0 3 job 2 hi 0 0 0 0 0 15 not-a-date-time "
                                  "15 not-a-date-time 60\n";

// Gives an empty text when nothing is thrown, so a damaged item that loads fails the comparison
// with its expected message.
std::string error_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The items stay in the archive form earlier runs wrote: what is read back is written again byte for byte.
TEST(stored_items, what_is_read_is_written_again_byte_for_byte) {
  stat_records_t stat;
  stat.push_back(new statistics_cmd_t("1 2"));
  // The expected text contains this time stamp, so the record must carry it before it is written.
  stat.front()->created = "20240102030405678";
  EXPECT_EQ(stat_item, archive_text(stat));
  stat_records_t stat_read;
  decode_item(stat_item, stat_read);
  EXPECT_EQ(stat_item, archive_text(stat_read));

  scheduler::job_sets_t sets;
  const auto every = job_with<scheduler::every_n_mins_job_t>(task_named<scheduler::log_task_t>("job"));
  every->minutes = 60;
  // The job knows its task by a more general pointer type; the cast holds because the task was
  // made as a log_task_t just above.
  boost::static_pointer_cast<scheduler::log_task_t>(every->task)->message = "hi";
  sets.periodic_jobs.insert(every);
  memory_cache_t cache;
  scheduler::save_job_sets(cache, sets);
  EXPECT_EQ(periodic_item, cache.items["periodic-schedule"]);
  scheduler::job_sets_t read;
  scheduler::load_job_sets(cache, read);
  scheduler::save_job_sets(cache, read);
  EXPECT_EQ(periodic_item, cache.items["periodic-schedule"]);
}

// Changes the first place where from occurs. If it does not occur, find gives npos and replace
// throws out_of_range, so a pattern that no longer fits the item cannot pass unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// The byte in a message is the place just after the bad number. The header takes 29 bytes and "0 0
// 1 0 " another 8, so the class id starts at byte 37: 3000 in its place ends at 41, 9 at 38 and -3
// at 39.
TEST(stored_items, ids_and_values_an_item_cannot_hold_are_refused_as_damage) {
  struct case_t {
    const char* what;
    std::function<void()> read;
    std::string error;
  };
  // A journal entry holds a single record without the fields of a queue. The byte in its error
  // counts from the archive, after "add ": the class id starts at 29, and 3000 ends at 33.
  const std::string stat_entry = "add " + header + "0 16 statistics_cmd_t 1 0\n0 0 0 0 0 17 20240102030405678 3 1 2\n";
  // The inner lambda copies the text, because it runs later, when the argument made by replaced is
  // gone.
  const auto as_queue = [](const std::string& text) { return [text] { decode_as<stat_records_t>(text); }; };
  const auto as_periodic = [](const std::string& text) {
    return [text] { load_as_job_sets("periodic-schedule", text); };
  };
  const case_t cases[] = {
      {"class id past the classes read", as_queue(replaced(stat_item, " 1 16 ", " 3000 16 ")),
       "Damaged item: the number 3000 out of range at byte 41"},
      {"class id 9", as_queue(replaced(stat_item, " 1 16 ", " 9 16 ")),
       "Damaged item: the number 9 out of range at byte 38"},
      {"negative class id", as_queue(replaced(stat_item, " 1 16 ", " -3 16 ")),
       "Damaged item: the number -3 out of range at byte 39"},
      {"class id of the queue itself", as_queue(replaced(stat_item, " 1 16 ", " 0 16 ")),
       "Damaged item: class id 0 where it cannot be at byte 38"},
      {"tracking flag 9", as_queue(replaced(stat_item, "statistics_cmd_t 1 0", "statistics_cmd_t 9 0")),
       "Damaged item: the number 9 out of range at byte 60"},
      {"newer class version", as_queue(replaced(stat_item, "statistics_cmd_t 1 0", "statistics_cmd_t 1 1")),
       "Damaged item: the number 1 out of range at byte 62"},
      {"object id of no object", as_queue(replaced(stat_item, "1 0\n0 0 0 0 0", "1 0\n3000 0 0 0 0")),
       "Damaged item: object id 3000 where 0 belongs at byte 67"},
      {"journal entry with class id 3000",
       [&] { apply_to(replaced(stat_entry, " 18 0 16 ", " 18 3000 16 "), stat_records_t()); },
       "Damaged journal entry: unreadable record: Damaged item: the number 3000 out of range at byte 33"},
      {"period of 0 minutes", as_periodic(replaced(periodic_item, "not-a-date-time 60", "not-a-date-time 0")),
       "Damaged item: a period of 0 minutes"},
      {"task where a job belongs", as_periodic(replaced(periodic_item, "29 scheduler::every_n_mins_job_t", "21 scheduler::log_task_t")),
       "Damaged item: the class scheduler::log_task_t where it cannot be at byte 67"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error, error_of(c.read));
  }
}

}  // namespace
