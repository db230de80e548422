#include "agent/scheduler_jobs.h"

#include <algorithm>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "agent/log_mgr.h"

namespace scheduler {

namespace {

using boost::gregorian::date;
using boost::gregorian::gregorian_calendar;

// The date library computes a far time point without complaint but raises its range error when the point is shown
// as a date; checking here keeps such a point out of the job.
ptime checked(const ptime& t) {
  t.date().year_month_day();
  return t;
}

ptime at(const date& day, const time_duration& time_of_day) { return checked(ptime(day) + time_of_day); }

// Day min(day, length of the month) of the month.
date clamped_day(int year, int month, uint32_t day) {
  const int last = gregorian_calendar::end_of_month_day(year, month);
  return date(year, month, static_cast<int>(std::min<uint32_t>(day, last)));
}

}  // namespace

void periodic_job_t::schedule(const ptime& now) {
  next_run = next_time(now);
  agent_log(11, "[Scheduler] Task scheduled for %s, now = %s", to_simple_string(next_run).c_str(),
            to_simple_string(now).c_str());
}

bool periodic_job_t::is_due(const ptime& now) const { return !next_run.is_not_a_date_time() && next_run <= now; }

void periodic_job_t::set_last_run(const ptime& t) { last_run = t; }

ptime every_n_mins_job_t::next_time(const ptime& t) const {
  const ptime base = last_run.is_not_a_date_time() ? t : last_run;
  return checked(base + boost::posix_time::minutes(minutes));
}

bool every_n_mins_job_t::is_due(const ptime& now) const {
  if (periodic_job_t::is_due(now)) return true;
  if (last_run.is_not_a_date_time()) return false;
  const time_duration distance = now > last_run ? now - last_run : last_run - now;
  return distance > boost::posix_time::minutes(minutes);
}

ptime hourly_job_t::next_time(const ptime& t) const {
  const ptime hour_start(t.date(), boost::posix_time::hours(t.time_of_day().hours()));
  const ptime candidate = checked(hour_start + boost::posix_time::minutes(minute));
  return t < candidate ? candidate : checked(candidate + boost::posix_time::hours(1));
}

ptime daily_job_t::next_time(const ptime& t) const {
  const ptime candidate = at(t.date(), time_of_day);
  return t < candidate ? candidate : at(t.date() + boost::gregorian::days(1), time_of_day);
}

ptime weekly_job_t::next_time(const ptime& t) const {
  const int today = t.date().day_of_week().as_number();
  const int wanted = weekday.as_number();
  if (today != wanted) return at(t.date() + boost::gregorian::days((wanted - today + 7) % 7), time_of_day);
  const ptime candidate = at(t.date(), time_of_day);
  return t < candidate ? candidate : at(t.date() + boost::gregorian::days(7), time_of_day);
}

ptime monthly_job_t::next_time(const ptime& t) const {
  if (day == 0 || day > 31) throw std::runtime_error("Day of month value is out of range 1..31");
  const date::ymd_type today = t.date().year_month_day();
  const ptime candidate = at(clamped_day(today.year, today.month, day), time_of_day);
  if (t < candidate) return candidate;
  // The next month's own length decides: a day-30 job runs on March 30 after February 28, not on March 31.
  const int this_year = today.year;
  const int this_month = today.month;
  const int year = this_month == 12 ? this_year + 1 : this_year;
  const int month = this_month == 12 ? 1 : this_month + 1;
  return at(clamped_day(year, month, day), time_of_day);
}

}  // namespace scheduler
