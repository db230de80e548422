#include "agent/scheduler_store.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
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

// One job of every kind, each with another task kind; the last and next run times set on some.
job_sets_t every_kind() {
  job_sets_t sets;
  auto run = task_named<scheduler::run_task_t>("run");
  run->synchronous = true;
  run->path = "/bin/sh";
  run->args = {"-c", "ls /proc/$$/fd; read x", ""};
  sets.at_start_jobs.insert(job_with<scheduler::at_start_job_t>(run));
  auto log = task_named<scheduler::log_task_t>("log");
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
  hourly->minute = 75;
  sets.periodic_jobs.insert(hourly);
  auto daily = job_with<scheduler::daily_job_t>(task_named<scheduler::log_task_t>("daily"));
  daily->time_of_day = boost::posix_time::hours(25) + boost::posix_time::minutes(1);
  daily->run_if_missed = true;
  daily->next_run = at("2026-12-11 01:01:00");
  sets.periodic_jobs.insert(daily);
  auto weekly = job_with<scheduler::weekly_job_t>(task_named<scheduler::log_task_t>("weekly"));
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

  capture_logger_t* log_ = nullptr;
  memory_cache_t cache_;
};

TEST_F(job_store_t, every_job_and_task_kind_survives_a_round_trip) {
  const job_sets_t saved = every_kind();
  scheduler::save_job_sets(cache_, saved);
  std::set<std::string> names;
  for (const auto& item : cache_.items) names.insert(item.first);
  ASSERT_EQ((std::set<std::string>{"end-schedule", "periodic-schedule", "start-schedule"}), names);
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
      EXPECT_EQ(0, weekly->weekday.as_number());
      EXPECT_TRUE(weekly->next_run.is_not_a_date_time());
    }
    if (auto monthly = boost::dynamic_pointer_cast<scheduler::monthly_job_t>(job)) {
      monthly_seen = true;
      EXPECT_EQ(31u, monthly->day);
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
  ASSERT_EQ(3u, cache_.items.size());
  job_sets_t loaded = every_kind();
  scheduler::load_job_sets(cache_, loaded);
  EXPECT_TRUE(loaded.at_start_jobs.empty());
  EXPECT_TRUE(loaded.at_end_jobs.empty());
  EXPECT_TRUE(loaded.periodic_jobs.empty());
}

TEST_F(job_store_t, missing_items_give_empty_sets_and_no_log_line) {
  job_sets_t loaded = every_kind();
  scheduler::load_job_sets(cache_, loaded);
  EXPECT_TRUE(loaded.at_start_jobs.empty());
  EXPECT_TRUE(loaded.at_end_jobs.empty());
  EXPECT_TRUE(loaded.periodic_jobs.empty());
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(job_store_t, garbled_item_is_set_aside_throws_and_leaves_the_later_sets_alone) {
  struct case_t {
    const char* what;
    std::string payload;
  };
  scheduler::save_job_sets(cache_, every_kind());
  const std::string good = cache_.items["end-schedule"];
  std::string unknown_class = good;
  unknown_class.replace(unknown_class.find("scheduler::log_task_t"), 21, "scheduler::log_xxxx_t");
  // A planted length must not make the reader allocate it before finding the bytes missing.
  std::string huge_length = good;
  huge_length.replace(huge_length.find("17 line one"), 2, "66666666666");
  const case_t cases[] = {
      {"not an archive", "garbage"},
      {"empty payload", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"unknown export key", unknown_class},
      {"message length past the end", huge_length},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    memory_cache_t cache;
    cache.items = cache_.items;
    cache.items["end-schedule"] = c.payload;
    job_sets_t loaded;
    loaded.periodic_jobs.insert(job_with<scheduler::hourly_job_t>(task_named<scheduler::log_task_t>("kept")));
    EXPECT_THROW(scheduler::load_job_sets(cache, loaded), std::exception);
    EXPECT_EQ(0u, cache.items.count("end-schedule"));
    EXPECT_EQ(c.payload, cache.items["end-schedule.bad"]);
    EXPECT_EQ(0u, cache.items.count("periodic-schedule.bad"));
    EXPECT_EQ(1u, loaded.at_start_jobs.size());
    ASSERT_EQ(1u, loaded.periodic_jobs.size());
    EXPECT_EQ("kept", (*loaded.periodic_jobs.begin())->task->name);
  }
}

TEST_F(job_store_t, a_job_naming_no_task_is_refused_and_not_loaded) {
  job_sets_t saved;
  saved.at_end_jobs.insert(job_with<scheduler::at_end_job_t>(task_named<scheduler::log_task_t>("whole")));
  saved.at_end_jobs.insert(scheduler::at_end_job_ptr_t(new scheduler::at_end_job_t));
  scheduler::save_job_sets(cache_, saved);
  job_sets_t loaded;
  try {
    scheduler::load_job_sets(cache_, loaded);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("a job without a task in \"end-schedule\"", e.what());
  }
  ASSERT_EQ(1u, loaded.at_end_jobs.size());
  EXPECT_EQ("whole", (*loaded.at_end_jobs.begin())->task->name);
  EXPECT_EQ(1u, cache_.items.count("end-schedule.bad"));
}

// The scheduler writes its sets again at its stop: an item it could not read would be lost under an empty set.
TEST_F(job_store_t, item_failing_its_check_is_set_aside_and_the_later_sets_load) {
  scheduler::save_job_sets(cache_, every_kind());
  const std::string unreadable = cache_.items["start-schedule"];
  cache_.unreadable_items.insert("start-schedule");
  job_sets_t loaded = every_kind();
  scheduler::load_job_sets(cache_, loaded);
  EXPECT_TRUE(loaded.at_start_jobs.empty());
  EXPECT_EQ(1u, loaded.at_end_jobs.size());
  EXPECT_EQ(5u, loaded.periodic_jobs.size());
  EXPECT_EQ(0u, cache_.items.count("start-schedule"));
  EXPECT_EQ(unreadable, cache_.items["start-schedule.bad"]);
  EXPECT_EQ((std::vector<std::string>{"[Scheduler] Failed to load schedule from cache: Stored key digest mismatch"}),
            log_->texts());
}

TEST_F(job_store_t, failed_store_is_logged_once_and_ends_the_saving) {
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
