#pragma once

// Every stored field of the scheduler's job sets as text, for comparing a set with what it loads back as: the sets
// are ordered by object identity, which differs between two loadings, so the jobs become a multiset of texts.

#include <set>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "agent/scheduler_jobs.h"

namespace job_sets_text_n {

inline std::string text_of(const scheduler::ptime& t) { return boost::posix_time::to_simple_string(t); }

inline std::string describe_task(const scheduler::task_t& task) {
  std::string out = task.name + ":";
  if (auto run = dynamic_cast<const scheduler::run_task_t*>(&task)) {
    out += "run sync=" + std::to_string(run->synchronous) + " path=" + run->path + " args=";
    for (const std::string& arg : run->args) out += "[" + std::to_string(arg.size()) + ":" + arg + "]";
  } else if (auto log = dynamic_cast<const scheduler::log_task_t*>(&task)) {
    out += "log " + log->message;
  } else if (auto scan = dynamic_cast<const scheduler::escan_task_t*>(&task)) {
    out += "scan " + scan->settings;
  }
  return out;
}

inline std::string describe_rule(const scheduler::periodic_job_t& job) {
  if (auto every = dynamic_cast<const scheduler::every_n_mins_job_t*>(&job)) {
    return "every " + std::to_string(every->minutes);
  }
  if (auto hourly = dynamic_cast<const scheduler::hourly_job_t*>(&job)) {
    return "hourly " + std::to_string(hourly->minute);
  }
  if (auto daily = dynamic_cast<const scheduler::daily_job_t*>(&job)) {
    return "daily " + boost::posix_time::to_simple_string(daily->time_of_day);
  }
  if (auto weekly = dynamic_cast<const scheduler::weekly_job_t*>(&job)) {
    return "weekly " + std::to_string(weekly->weekday.as_number()) + " " +
           boost::posix_time::to_simple_string(weekly->time_of_day);
  }
  if (auto monthly = dynamic_cast<const scheduler::monthly_job_t*>(&job)) {
    return "monthly " + std::to_string(monthly->day) + " " + boost::posix_time::to_simple_string(monthly->time_of_day);
  }
  return "unknown";
}

const char* const job_set_items[] = {"start-schedule", "end-schedule", "periodic-schedule"};

// The jobs of the one set stored as `item` ("start-schedule", "end-schedule" or "periodic-schedule").
inline std::multiset<std::string> describe(const scheduler::job_sets_t& sets, const std::string& item) {
  std::multiset<std::string> out;
  if (item == "start-schedule") {
    for (const auto& job : sets.at_start_jobs) out.insert("start " + describe_task(*job->task));
  } else if (item == "end-schedule") {
    for (const auto& job : sets.at_end_jobs) out.insert("end " + describe_task(*job->task));
  } else {
    for (const auto& job : sets.periodic_jobs) {
      out.insert(describe_rule(*job) + " missed=" + std::to_string(job->run_if_missed) + " last=" +
                 text_of(job->last_run) + " next=" + text_of(job->next_run) + " " + describe_task(*job->task));
    }
  }
  return out;
}

inline std::multiset<std::string> describe(const scheduler::job_sets_t& sets) {
  std::multiset<std::string> out;
  for (const char* item : job_set_items) {
    const std::multiset<std::string> set = describe(sets, item);
    out.insert(set.begin(), set.end());
  }
  return out;
}

// How many distinct tasks the jobs of one set share: a task named by two jobs is stored once and must load as one.
template <class set_type>
size_t tasks_in(const set_type& set) {
  std::set<const scheduler::task_t*> tasks;
  for (const auto& job : set) tasks.insert(job->task.get());
  return tasks.size();
}

}  // namespace job_sets_text_n
