// Next-run rules of the periodic jobs. Every time here is a naive local wall-clock time handed to the job; the
// rules never read the clock or the time zone, so the results do not depend on TZ.

#include "agent/scheduler_jobs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace {

using scheduler::periodic_job_ptr_t;
using scheduler::ptime;

// Takes text such as "2026-12-10 10:30:00"; the result carries no time zone.
ptime at(const std::string& text) { return boost::posix_time::time_from_string(text); }

// The field is set on the concrete type before the job is returned as a base pointer, so no
// schedule text is parsed. The job has no last run yet, and next_time then counts from the time it
// is given.
periodic_job_ptr_t every(uint32_t minutes) {
  boost::intrusive_ptr<scheduler::every_n_mins_job_t> job(new scheduler::every_n_mins_job_t);
  job->minutes = minutes;
  return job;
}

// The minute may exceed 59: 75 means a quarter past the following hour.
periodic_job_ptr_t hourly(uint32_t minute) {
  boost::intrusive_ptr<scheduler::hourly_job_t> job(new scheduler::hourly_job_t);
  job->minute = minute;
  return job;
}

// time_of_day is a duration counted from midnight, not a clock reading, so an hour of 25 is
// accepted and lands on the next day.
periodic_job_ptr_t daily(int hour, int minute) {
  boost::intrusive_ptr<scheduler::daily_job_t> job(new scheduler::daily_job_t);
  job->time_of_day = boost::posix_time::hours(hour) + boost::posix_time::minutes(minute);
  return job;
}

// Weekdays run from 0 for Sunday to 6 for Saturday; greg_weekday throws on a number outside that
// range.
periodic_job_ptr_t weekly(int weekday, int hour, int minute) {
  boost::intrusive_ptr<scheduler::weekly_job_t> job(new scheduler::weekly_job_t);
  job->weekday = boost::gregorian::greg_weekday(weekday);
  job->time_of_day = boost::posix_time::hours(hour) + boost::posix_time::minutes(minute);
  return job;
}

// The day is stored unchecked; a value outside 1 to 31 shows up when next_time or schedule is
// called.
periodic_job_ptr_t monthly(uint32_t day, int hour, int minute) {
  boost::intrusive_ptr<scheduler::monthly_job_t> job(new scheduler::monthly_job_t);
  job->day = day;
  job->time_of_day = boost::posix_time::hours(hour) + boost::posix_time::minutes(minute);
  return job;
}

TEST(next_time, follows_the_rule_of_each_job_kind) {
  struct case_t {
    const char* what;
    std::function<periodic_job_ptr_t()> make;
    const char* t;
    const char* expected;
  };
  // 2026-12-13 is a Sunday, 2026-12-16 a Wednesday; 2028 is a leap year.
  const case_t cases[] = {
      {"hourly :30 a second before", [] { return hourly(30); }, "2026-12-10 10:29:59", "2026-12-10 10:30:00"},
      {"hourly :30 at the minute", [] { return hourly(30); }, "2026-12-10 10:30:00", "2026-12-10 11:30:00"},
      {"hourly :75 moves into the next hour", [] { return hourly(75); }, "2026-12-10 10:20:00", "2026-12-10 11:15:00"},
      {"hourly :30 across midnight", [] { return hourly(30); }, "2026-12-10 23:40:00", "2026-12-11 00:30:00"},
      {"daily 02:00 later the same day", [] { return daily(2, 0); }, "2026-12-10 01:59:59", "2026-12-10 02:00:00"},
      {"daily 02:00 across midnight", [] { return daily(2, 0); }, "2026-12-10 23:00:00", "2026-12-11 02:00:00"},
      {"daily 02:00 across the year", [] { return daily(2, 0); }, "2026-12-31 23:00:00", "2027-01-01 02:00:00"},
      {"daily 25:00 is 01:00 next day", [] { return daily(25, 0); }, "2026-12-10 00:30:00", "2026-12-11 01:00:00"},
      {"weekly Sunday before the time", [] { return weekly(0, 8, 0); }, "2026-12-13 07:59:00", "2026-12-13 08:00:00"},
      {"weekly Sunday at the time", [] { return weekly(0, 8, 0); }, "2026-12-13 08:00:00", "2026-12-20 08:00:00"},
      {"weekly Sunday from Wednesday", [] { return weekly(0, 8, 0); }, "2026-12-16 09:00:00", "2026-12-20 08:00:00"},
      {"weekly Sunday from Saturday", [] { return weekly(0, 8, 0); }, "2026-12-12 23:00:00", "2026-12-13 08:00:00"},
      {"weekly Saturday from Sunday", [] { return weekly(6, 8, 0); }, "2026-12-13 07:00:00", "2026-12-19 08:00:00"},
      {"monthly 31 in April", [] { return monthly(31, 12, 0); }, "2027-04-10 00:00:00", "2027-04-30 12:00:00"},
      {"monthly 31 from April 30", [] { return monthly(31, 12, 0); }, "2027-04-30 12:00:00", "2027-05-31 12:00:00"},
      {"monthly 31 into February", [] { return monthly(31, 12, 0); }, "2027-01-31 13:00:00", "2027-02-28 12:00:00"},
      {"monthly 31 into leap February", [] { return monthly(31, 12, 0); }, "2028-01-31 13:00:00",
       "2028-02-29 12:00:00"},
      {"monthly 31 from February", [] { return monthly(31, 12, 0); }, "2027-02-28 13:00:00", "2027-03-31 12:00:00"},
      {"monthly 31 across the year", [] { return monthly(31, 12, 0); }, "2026-12-31 13:00:00",
       "2027-01-31 12:00:00"},
      {"monthly 30 into February", [] { return monthly(30, 12, 0); }, "2027-01-31 13:00:00", "2027-02-28 12:00:00"},
      {"monthly 30 from February", [] { return monthly(30, 12, 0); }, "2027-02-28 13:00:00", "2027-03-30 12:00:00"},
      {"monthly 30 from April 30", [] { return monthly(30, 12, 0); }, "2027-04-30 13:00:00", "2027-05-30 12:00:00"},
      {"monthly 29 from leap February", [] { return monthly(29, 12, 0); }, "2028-02-29 13:00:00",
       "2028-03-29 12:00:00"},
      {"monthly 15 earlier the same month", [] { return monthly(15, 0, 0); }, "2027-06-01 00:00:00",
       "2027-06-15 00:00:00"},
      {"every 15 not run yet", [] { return every(15); }, "2026-12-10 10:00:00", "2026-12-10 10:15:00"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // make builds a new job for each case, so no state passes from one case to the next.
    EXPECT_EQ(at(c.expected), c.make()->next_time(at(c.t)));
  }
}

TEST(next_time, every_n_minutes_counts_from_the_start_of_the_last_run) {
  const periodic_job_ptr_t job = every(15);
  // With no last run, the period counts from the time passed in.
  job->schedule(at("2026-12-10 10:00:00"));
  EXPECT_EQ(at("2026-12-10 10:15:00"), job->next_run);
  job->set_last_run(at("2026-12-10 10:15:00"));
  job->schedule(at("2026-12-10 10:15:00"));
  EXPECT_EQ(at("2026-12-10 10:30:00"), job->next_run);
  // A late check does not shift the period.
  job->set_last_run(at("2026-12-10 10:30:00"));
  // The base is the last run at 10:30, not the check at 10:37, so the next run is 10:45 and not
  // 10:52.
  job->schedule(at("2026-12-10 10:37:00"));
  EXPECT_EQ(at("2026-12-10 10:45:00"), job->next_run);
}

TEST(next_time, monthly_day_outside_1_to_31_fails_and_schedule_keeps_next_run) {
  // The values just below and just above the range, and the largest uint32_t, which would turn
  // into -1 if it were narrowed to a signed int.
  for (uint32_t day : {0u, 32u, 4294967295u}) {
    SCOPED_TRACE(day);
    const periodic_job_ptr_t job = monthly(day, 12, 0);
    // A try block instead of EXPECT_THROW, so that the message can be compared; ADD_FAILURE covers
    // the case where nothing is thrown.
    try {
      job->schedule(at("2026-12-10 10:00:00"));
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("Day of month value is out of range 1..31", e.what());
    }
    // The exception has to leave schedule before next_run is assigned. The job then stays
    // unscheduled, a state in which is_due answers false.
    EXPECT_TRUE(job->next_run.is_not_a_date_time());
  }
}

TEST(next_time, result_beyond_the_date_library_range_fails_instead_of_wrapping) {
  const periodic_job_ptr_t job = hourly(4294967295u);  // about 8166 years of minutes
  EXPECT_THROW(job->next_time(at("2026-12-10 10:00:00")), std::out_of_range);
  // The run after December 9999 would fall in January 10000, past the last year the date library
  // can hold.
  EXPECT_THROW(monthly(31, 12, 0)->next_time(at("9999-12-31 13:00:00")), std::out_of_range);
}

TEST(is_due, compares_next_run_with_now_and_catches_a_clock_set_back) {
  struct case_t {
    const char* what;
    uint32_t minutes;  // 0: an hourly job, else an every-N-minutes job
    const char* last_run;
    const char* next_run;
    const char* now;
    bool due;
  };
  // Besides the plain comparison with next_run, an every-N-minutes job is due when now lies more
  // than one period before its last run. With a last run at 10:00 and a period of 15 minutes the
  // border is 09:45: 09:40 is due, while 09:45 and 09:50 are not. Without that rule, a clock set
  // back would hold the job up until the old next run came round again. A job that has not run has
  // no such border, so 09:00 is not due.
  const case_t cases[] = {
      {"next run equal to now", 0, nullptr, "2026-12-10 10:30:00", "2026-12-10 10:30:00", true},
      {"next run one second later", 0, nullptr, "2026-12-10 10:30:01", "2026-12-10 10:30:00", false},
      {"next run passed", 0, nullptr, "2026-12-10 10:30:00", "2026-12-11 10:30:00", true},
      {"never scheduled", 0, nullptr, nullptr, "2026-12-10 10:30:00", false},
      {"every 15, clock set back 20 minutes", 15, "2026-12-10 10:00:00", "2026-12-10 10:15:00", "2026-12-10 09:40:00",
       true},
      {"every 15, clock set back exactly 15 minutes", 15, "2026-12-10 10:00:00", "2026-12-10 10:15:00",
       "2026-12-10 09:45:00", false},
      {"every 15, clock set back 10 minutes", 15, "2026-12-10 10:00:00", "2026-12-10 10:15:00", "2026-12-10 09:50:00",
       false},
      {"every 15, before its next run", 15, "2026-12-10 10:00:00", "2026-12-10 10:15:00", "2026-12-10 10:14:59",
       false},
      {"every 15, never run", 15, nullptr, "2026-12-10 10:15:00", "2026-12-10 09:00:00", false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // The 30 has no effect on the result, because next_run is set by hand below and not computed
    // from the minute.
    const periodic_job_ptr_t job = c.minutes == 0 ? hourly(30) : every(c.minutes);
    // A null leaves the field as the new job has it, which stands for a job that has not run or
    // was not scheduled.
    if (c.last_run) job->set_last_run(at(c.last_run));
    if (c.next_run) job->next_run = at(c.next_run);
    EXPECT_EQ(c.due, job->is_due(at(c.now)));
  }
}

}  // namespace
