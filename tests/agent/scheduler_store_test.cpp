/*
 * Puts job sets through the scheduler's save and load with an in-memory cache and checks what
 * comes back, from whole and from damaged items. Most tests start from one sample holding every
 * kind of job and task, and compare sets as text, because the sets hold pointers that differ after
 * each load. The load returns the items it refused, and that result goes into the next save, which
 * must leave those items unwritten. A capturing logger is installed before each test, so the
 * logged lines can be checked along with the data.
 */
#include "agent/scheduler_store.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "agent/hq_cache.h"
#include "memory_cache.h"
#include "tests/support/capture_logger.h"
#include "tests/support/job_sets_text.h"

namespace {

using scheduler::job_sets_t;
using scheduler::ptime;

ptime at(const std::string& text) { return boost::posix_time::time_from_string(text); }

template <class task_type>
boost::intrusive_ptr<task_type> task_named(const std::string& name) {
  boost::intrusive_ptr<task_type> task(new task_type);
  task->name = name;
  return task;
}

template <class job_type>
boost::intrusive_ptr<job_type> job_with(const scheduler::task_ptr_t& task) {
  boost::intrusive_ptr<job_type> job(new job_type);
  job->task = task;
  return job;
}

using job_sets_text_n::describe;
using job_sets_text_n::job_set_items;

// One job of every kind, each with another task kind; the last and next run times set on some.
job_sets_t every_kind() {
  job_sets_t sets;
  auto run = task_named<scheduler::run_task_t>("run");
  run->synchronous = true;
  run->path = "/bin/sh";
  // An argument with blanks and an empty one would lose their borders if the list were stored as
  // one joined line.
  run->args = {"-c", "ls /proc/$$/fd; read x", ""};
  sets.at_start_jobs.insert(job_with<scheduler::at_start_job_t>(run));
  auto log = task_named<scheduler::log_task_t>("log");
  // The line feed makes the message unreadable to a store that ends a string at the end of a line.
  log->message = "line one\nline two";
  sets.at_end_jobs.insert(job_with<scheduler::at_end_job_t>(log));
  auto scan = task_named<scheduler::escan_task_t>("scan");
  scan->settings = "1FFFFFFFFFFFFF0000000000 0 0";

  auto every = job_with<scheduler::every_n_mins_job_t>(scan);
  every->minutes = 15;
  every->last_run = at("2026-12-10 10:00:00");
  every->next_run = at("2026-12-10 10:15:00");
  sets.periodic_jobs.insert(every);
  auto hourly = job_with<scheduler::hourly_job_t>(task_named<scheduler::log_task_t>("hourly"));
  // 75 lies outside 0 to 59. Like the 25 hours below, it must pass through the store as it is,
  // neither refused nor normalised.
  hourly->minute = 75;
  sets.periodic_jobs.insert(hourly);
  auto daily = job_with<scheduler::daily_job_t>(task_named<scheduler::log_task_t>("daily"));
  // 25:01 counted from midnight of the 10th is 01:01 on the 11th, which is the next run set below.
  daily->time_of_day = boost::posix_time::hours(25) + boost::posix_time::minutes(1);
  daily->run_if_missed = true;
  daily->next_run = at("2026-12-11 01:01:00");
  sets.periodic_jobs.insert(daily);
  auto weekly = job_with<scheduler::weekly_job_t>(task_named<scheduler::log_task_t>("weekly"));
  // Weekday 0 is Sunday in Boost. The run times of this job stay unset, so the store also has to
  // carry a time that is not a date.
  weekly->weekday = boost::gregorian::greg_weekday(0);
  weekly->time_of_day = boost::posix_time::hours(8);
  sets.periodic_jobs.insert(weekly);
  auto monthly = job_with<scheduler::monthly_job_t>(task_named<scheduler::run_task_t>("monthly"));
  monthly->day = 31;
  monthly->time_of_day = boost::posix_time::hours(23) + boost::posix_time::minutes(59);
  sets.periodic_jobs.insert(monthly);
  return sets;
}

class job_store_t : public ::testing::Test {
 protected:
  void SetUp() override { log_ = install_capture_logger(12); }

  // Points to the logger installed last. A test that installs another must assign it again, or it
  // would read the lines of the earlier one.
  capture_logger_t* log_ = nullptr;
  memory_cache_t cache_;
};

TEST_F(job_store_t, every_job_and_task_kind_survives_a_round_trip) {
  const job_sets_t saved = every_kind();
  scheduler::save_job_sets(cache_, saved);
  std::set<std::string> names;
  for (const auto& item : cache_.items) names.insert(item.first);
  ASSERT_EQ((std::set<std::string>{"end-schedule", "periodic-schedule", "start-schedule"}), names);
  // The sets hold base pointers, so the archive carries the class name of each derived object. The
  // load needs that name to create the right type, which makes these names part of the stored
  // format.
  EXPECT_NE(std::string::npos, cache_.items["periodic-schedule"].find("serialization::archive"));
  EXPECT_NE(std::string::npos, cache_.items["periodic-schedule"].find("scheduler::weekly_job_t"));
  EXPECT_NE(std::string::npos, cache_.items["start-schedule"].find("scheduler::run_task_t"));

  job_sets_t loaded;
  scheduler::load_job_sets(cache_, loaded);
  EXPECT_EQ(describe(saved), describe(loaded));
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(job_store_t, loaded_values_keep_their_meaning) {
  scheduler::save_job_sets(cache_, every_kind());
  job_sets_t loaded;
  scheduler::load_job_sets(cache_, loaded);
  bool weekly_seen = false;
  bool monthly_seen = false;
  for (const auto& job : loaded.periodic_jobs) {
    if (auto weekly = boost::dynamic_pointer_cast<scheduler::weekly_job_t>(job)) {
      weekly_seen = true;
      // Weekday 0 and the unset run time are the values most easily mistaken for missing data, so
      // they are checked apart from the text comparison.
      EXPECT_EQ(0, weekly->weekday.as_number());
      EXPECT_TRUE(weekly->next_run.is_not_a_date_time());
    }
    if (auto monthly = boost::dynamic_pointer_cast<scheduler::monthly_job_t>(job)) {
      monthly_seen = true;
      EXPECT_EQ(31u, monthly->day);
      // At midnight of January 31 the 23:59 of the same day is still ahead, so day 31 must give
      // that very day and not a later month.
      EXPECT_EQ(at("2027-01-31 23:59:00"), monthly->next_time(at("2027-01-31 00:00:00")));
    }
  }
  EXPECT_TRUE(weekly_seen);
  EXPECT_TRUE(monthly_seen);
  ASSERT_EQ(1u, loaded.at_start_jobs.size());
  const auto run = boost::dynamic_pointer_cast<scheduler::run_task_t>((*loaded.at_start_jobs.begin())->task);
  ASSERT_TRUE(run);
  // Stored already split: an argument with blanks and quotes, and an empty one, come back as they were.
  EXPECT_EQ((std::vector<std::string>{"-c", "ls /proc/$$/fd; read x", ""}), run->args);
}

TEST_F(job_store_t, empty_sets_are_stored_and_load_back_empty) {
  scheduler::save_job_sets(cache_, job_sets_t());
  // An empty set still gets its item: three sets, three items.
  ASSERT_EQ(3u, cache_.items.size());
  // The target starts full, so its being empty afterwards shows that the load clears what it was
  // given.
  job_sets_t loaded = every_kind();
  scheduler::load_job_sets(cache_, loaded);
  EXPECT_TRUE(loaded.at_start_jobs.empty());
  EXPECT_TRUE(loaded.at_end_jobs.empty());
  EXPECT_TRUE(loaded.periodic_jobs.empty());
}

TEST_F(job_store_t, missing_items_give_empty_sets_and_no_log_line) {
  // Again a full target: a missing item has to empty its set, not leave the old jobs standing.
  // Unlike a damaged item it is no error, hence no log line.
  job_sets_t loaded = every_kind();
  scheduler::load_job_sets(cache_, loaded);
  EXPECT_TRUE(loaded.at_start_jobs.empty());
  EXPECT_TRUE(loaded.at_end_jobs.empty());
  EXPECT_TRUE(loaded.periodic_jobs.empty());
  EXPECT_TRUE(log_->lines().empty());
}

// The scheduler reads its sets at start and writes them at its stop: a set that cannot be read costs none of the
// others, each of which the stop writes back as it was read, and the stop leaves the refused set's item alone.
TEST_F(job_store_t, a_refused_set_costs_none_of_the_others_and_the_stop_writes_nothing_in_its_place) {
  struct case_t {
    std::string what;
    std::string item;
    std::string payload;
    bool fails_its_check;
    std::string reason;  // the start of the error logged and returned
  };
  const job_sets_t saved = every_kind();
  scheduler::save_job_sets(cache_, saved);
  const std::map<std::string, std::string> stored = cache_.items;
  const std::string& end = stored.at("end-schedule");
  std::string unknown_class = end;
  // Both names are 21 characters long, so the length written before the name in the archive stays
  // right and the name itself is the one thing wrong.
  unknown_class.replace(unknown_class.find("scheduler::log_task_t"), 21, "scheduler::log_xxxx_t");
  // A planted length must not make the reader allocate it before finding the bytes missing.
  std::string huge_length = end;
  // 17 is the length of the log message: 8 characters, the line feed and 8 more. Just those two
  // digits are replaced, so the archive is well formed up to the length.
  huge_length.replace(huge_length.find("17 line one"), 2, "66666666666");
  std::vector<case_t> cases = {
      {"unknown export key", "end-schedule", unknown_class, false, "Damaged item: "},
      {"message length past the end", "end-schedule", huge_length, false, "Damaged item: "},
  };
  for (const char* item : job_set_items) {
    const std::string& good = stored.at(item);
    cases.push_back({"not an archive", item, "garbage", false, ""});
    cases.push_back({"empty payload", item, "", false, ""});
    // Half an archive still starts properly, so the reading fails midway and not at the header.
    cases.push_back({"cut short", item, good.substr(0, good.size() / 2), false, "Damaged item: "});
    // The payload here is whole. The cache itself fails the read, which has to be handled like
    // damaged text.
    cases.push_back({"failing its check", item, good, true, "Stored key digest mismatch"});
  }
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.item + ", " + c.what);
    // A fresh logger for each case, since the case expects exactly one line in it.
    log_ = install_capture_logger(12);
    memory_cache_t cache;
    cache.items = stored;
    cache.items[c.item] = c.payload;
    if (c.fails_its_check) cache.unreadable_items.insert(c.item);
    job_sets_t loaded = every_kind();
    const scheduler::refused_sets_t refused = scheduler::load_job_sets(cache, loaded);
    ASSERT_EQ(1u, refused.size());
    ASSERT_EQ(1u, refused.count(c.item));
    // Finding the reason at position 0 makes it a prefix; what follows it is left open.
    EXPECT_EQ(0u, refused.at(c.item).find(c.reason)) << refused.at(c.item);
    EXPECT_EQ((std::vector<std::string>{"[Scheduler] Failed to load schedule from cache: " + refused.at(c.item)}),
              log_->texts());
    // The refused payload is moved, not copied: its own name becomes free and the bytes are kept
    // under the name with ".bad" added.
    EXPECT_EQ(0u, cache.items.count(c.item));
    EXPECT_EQ(c.payload, cache.items[c.item + ".bad"]);

    // What the stop writes.
    scheduler::save_job_sets(cache, loaded, refused);
    EXPECT_EQ(0u, cache.items.count(c.item)) << "the stop wrote a set it had not read";
    EXPECT_EQ(c.payload, cache.items[c.item + ".bad"]);
    job_sets_t written;
    // The refused item is now absent, and an absent item counts as empty, so this second load
    // refuses nothing.
    EXPECT_TRUE(scheduler::load_job_sets(cache, written).empty());
    for (const char* other : job_set_items) {
      // One side is a std::string, so this compares the characters and not the pointers.
      if (other == c.item) continue;
      EXPECT_EQ(describe(saved, other), describe(written, other)) << other << " lost at the stop";
    }
  }
}

TEST_F(job_store_t, a_job_naming_no_task_is_refused_and_the_whole_ones_before_it_load) {
  job_sets_t saved;
  saved.at_end_jobs.insert(job_with<scheduler::at_end_job_t>(task_named<scheduler::log_task_t>("whole")));
  // The save accepts a job whose task is null; the load is the step that refuses it.
  saved.at_end_jobs.insert(scheduler::at_end_job_ptr_t(new scheduler::at_end_job_t));
  scheduler::save_job_sets(cache_, saved);
  job_sets_t loaded;
  EXPECT_EQ((scheduler::refused_sets_t{{"end-schedule", "a job without a task in \"end-schedule\""}}),
            scheduler::load_job_sets(cache_, loaded));
  // The refusal does not empty the set: jobs read before the bad one stay in it.
  ASSERT_EQ(1u, loaded.at_end_jobs.size());
  EXPECT_EQ("whole", (*loaded.at_end_jobs.begin())->task->name);
  EXPECT_EQ(1u, cache_.items.count("end-schedule.bad"));
}

TEST_F(job_store_t, failed_store_is_logged_once_and_ends_the_saving) {
  // The items are written in the order start, end, periodic. A failure at the second therefore
  // leaves the first stored and the third never tried.
  cache_.failing_item = "end-schedule";
  scheduler::save_job_sets(cache_, every_kind());
  EXPECT_EQ(1u, cache_.items.count("start-schedule"));
  EXPECT_EQ(0u, cache_.items.count("periodic-schedule"));
  const std::vector<capture_logger_t::line_t> lines = log_->lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(1, lines[0].level);
  EXPECT_EQ("[Scheduler] Failed to save schedule: Failed to write file end-schedule", lines[0].text);
}

}  // namespace
