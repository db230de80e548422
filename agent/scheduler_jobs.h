#pragma once

// When a task runs: once when scheduling starts, once when the scheduler stops, or periodically (every N minutes,
// hourly, daily, weekly, monthly). Times are points of the local wall clock, taken at one-second resolution and
// held with microsecond ticks; no time zone or daylight-saving correction is made, so a rule computes the same
// result for the same wall-clock time in any zone. Jobs are reference counted and shared between the scheduler's
// sets, its timer and pending task completions; they are not thread-safe: whoever owns the sets serialises access.

#include <cstdint>
#include <set>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>

#include "agent/scheduler_tasks.h"

namespace scheduler {

typedef boost::posix_time::ptime ptime;
typedef boost::posix_time::time_duration time_duration;
// The source of "now": the local wall clock at one-second resolution in the agent, fixed times in tests.
typedef boost::function<ptime()> now_source_t;

class job_t : public ref_counted_t {
 public:
  task_ptr_t task;
};

class at_start_job_t : public job_t {};
class at_end_job_t : public job_t {};

class periodic_job_t : public job_t {
 public:
  // The next run by the job's rule: strictly after t for every rule that counts from the wall clock. The
  // every-N-minutes rule counts from the job's last run instead and gives a time at or before t when t lies N
  // minutes or more past that run; the scheduler sets the last run to t before it asks, so a job it runs is never
  // scheduled into the past. Throws a std::exception when the rule's fields are out of range or the result lies
  // outside the date library's years 1400 to 9999.
  virtual ptime next_time(const ptime& t) const = 0;
  // next_run = next_time(now); logs "[Scheduler] Task scheduled for %s, now = %s" at level 11. Throws what
  // next_time throws, next_run then unchanged.
  virtual void schedule(const ptime& now);
  // next_run is set and not later than now.
  virtual bool is_due(const ptime& now) const;
  virtual void set_last_run(const ptime& t);

  bool run_if_missed = false;  // run once at the first start of scheduling when next_run passed while stopped
  ptime last_run;              // not-a-date-time until the first run
  ptime next_run;              // not-a-date-time until the first schedule
};

class every_n_mins_job_t : public periodic_job_t {
 public:
  // last_run + minutes once the job has run, which is at or before t when t lies that far past the last run (the
  // job is then due), else t + minutes.
  ptime next_time(const ptime& t) const override;
  // Also due when the clock is more than `minutes` away from last_run in either direction (set back, for one).
  bool is_due(const ptime& now) const override;

  uint32_t minutes = 1;  // at least 1
};

class hourly_job_t : public periodic_job_t {
 public:
  ptime next_time(const ptime& t) const override;

  uint32_t minute = 0;  // minutes past the hour; 60 or more moves into the following hours
};

class daily_job_t : public periodic_job_t {
 public:
  ptime next_time(const ptime& t) const override;

  time_duration time_of_day;  // from midnight; 24 hours or more moves into the following days
};

class weekly_job_t : public periodic_job_t {
 public:
  ptime next_time(const ptime& t) const override;

  time_duration time_of_day;
  boost::gregorian::greg_weekday weekday{0};  // 0 Sunday ... 6 Saturday
};

class monthly_job_t : public periodic_job_t {
 public:
  // On day min(day, length of the month) of t's month, or of the following month once that time has passed.
  // Throws std::runtime_error "Day of month value is out of range 1..31".
  ptime next_time(const ptime& t) const override;

  time_duration time_of_day;
  uint32_t day = 1;  // 1..31
};

typedef boost::intrusive_ptr<at_start_job_t> at_start_job_ptr_t;
typedef boost::intrusive_ptr<at_end_job_t> at_end_job_ptr_t;
typedef boost::intrusive_ptr<periodic_job_t> periodic_job_ptr_t;

// The scheduler's three job sets, ordered by object identity.
struct job_sets_t {
  std::set<at_start_job_ptr_t> at_start_jobs;
  std::set<at_end_job_ptr_t> at_end_jobs;
  std::set<periodic_job_ptr_t> periodic_jobs;
};

}  // namespace scheduler
