#include "agent/scheduler_store.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/hq_cache.h"
#include "agent/item_reader.h"
#include "agent/log_mgr.h"
#include "agent/scheduler_archive.h"

namespace scheduler {

namespace {

const char start_item[] = "start-schedule";
const char end_item[] = "end-schedule";
const char periodic_item[] = "periodic-schedule";

// The classes as the archives hold them. The intrusive pointers are objects with class information of their own;
// a time duration is written in version 1, with 64-bit fields.
const item_class_t set_class{"", 0};
const item_class_t start_pointer_class{"", 0};
const item_class_t end_pointer_class{"", 0};
const item_class_t periodic_pointer_class{"", 0};
const item_class_t task_pointer_class{"", 0};
const item_class_t job_class{"", 0};
const item_class_t periodic_class{"", 0};
const item_class_t task_class{"", 0};
const item_class_t strings_class{"", 0};
const item_class_t ptime_class{"", 0};
const item_class_t date_class{"", 0};
const item_class_t duration_class{"", 1};
const item_class_t weekday_class{"", 0};
const item_class_t at_start_class{"scheduler::at_start_job_t", 0};
const item_class_t at_end_class{"scheduler::at_end_job_t", 0};
const item_class_t every_n_mins_class{"scheduler::every_n_mins_job_t", 0};
const item_class_t hourly_class{"scheduler::hourly_job_t", 0};
const item_class_t daily_class{"scheduler::daily_job_t", 0};
const item_class_t weekly_class{"scheduler::weekly_job_t", 0};
const item_class_t monthly_class{"scheduler::monthly_job_t", 0};
const item_class_t run_class{"scheduler::run_task_t", 0};
const item_class_t log_class{"scheduler::log_task_t", 0};
const item_class_t escan_class{"scheduler::escan_task_t", 0};

constexpr int64_t microseconds_per_second = 1000000;

[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error("Damaged item: " + what); }

// The days the date library covers, years 1400 to 9999: as the schedule text, a time of day that reaches past them
// could never give a date.
int64_t span_seconds() {
  const int64_t days = (boost::gregorian::date(9999, 12, 31) - boost::gregorian::date(1400, 1, 1)).days() + 1;
  return days * 86400;
}

// A time duration as the library writes one that is not special and not negative: whole hours, minutes and seconds
// below 60 and the microseconds below a second, which together stay below limit_seconds.
time_duration duration_below(item_reader_t& reader, int64_t limit_seconds) {
  const uint32_t version = reader.object(duration_class);
  if (reader.flag()) refuse("a special time where a time of day belongs");
  const int64_t field_max = version == 0 ? INT32_MAX : INT64_MAX;
  const int64_t hours = reader.signed_number(0, std::min<int64_t>(field_max, limit_seconds / 3600));
  const int64_t minutes = reader.signed_number(0, 59);
  const int64_t seconds = reader.signed_number(0, 59);
  const int64_t fraction = reader.signed_number(0, microseconds_per_second - 1);
  if (hours * 3600 + minutes * 60 + seconds >= limit_seconds) refuse("a time of day out of range");
  return boost::posix_time::hours(hours) + boost::posix_time::minutes(minutes) + boost::posix_time::seconds(seconds) +
         boost::posix_time::microseconds(fraction);
}

boost::gregorian::date date_of(item_reader_t& reader) {
  reader.object(date_class);
  const std::string text = reader.text();
  if (text == "not-a-date-time") return boost::gregorian::date(boost::date_time::not_a_date_time);
  if (text == "+infinity") return boost::gregorian::date(boost::date_time::pos_infin);
  if (text == "-infinity") return boost::gregorian::date(boost::date_time::neg_infin);
  if (text.size() != 8 || text.find_first_not_of("0123456789") != std::string::npos) refuse("a bad date " + text);
  try {
    return boost::gregorian::date(static_cast<unsigned short>(std::stoi(text.substr(0, 4))),
                                  static_cast<unsigned short>(std::stoi(text.substr(4, 2))),
                                  static_cast<unsigned short>(std::stoi(text.substr(6, 2))));
  } catch (const std::out_of_range&) {
    refuse("a bad date " + text);
  }
}

ptime ptime_of(item_reader_t& reader) {
  reader.object(ptime_class);
  const boost::gregorian::date day = date_of(reader);
  if (day.is_special()) return ptime(day.as_special());
  return ptime(day, duration_below(reader, 86400));
}

std::vector<std::string> strings_of(item_reader_t& reader) {
  reader.object(strings_class);
  std::vector<std::string> strings;
  for (uint64_t left = reader.count(); left > 0; --left) strings.push_back(reader.text());
  return strings;
}

// Reads one set's archive. An object that the archive refers to again by its id is the one built the first time: a
// task shared by two jobs stays one task.
class set_reader_t {
 public:
  explicit set_reader_t(const std::string& payload) : reader_(payload) {}

  // The set as the library writes it; the jobs read before a failure stay in the set. The archive form can name no
  // object where a job or its task belongs; such a job could only bring the scheduler down when it runs, so a
  // payload holding one is refused like any damaged payload, without that job.
  template <class set_type>
  void read(const char* item, set_type& set) {
    set.clear();
    reader_.object(set_class);
    size_t incomplete = 0;
    for (uint64_t left = reader_.count(); left > 0; --left) {
      const typename set_type::value_type job = job_of(typename set_type::value_type());
      if (job && job->task) {
        set.insert(job);
      } else {
        ++incomplete;
      }
    }
    reader_.finish();
    if (incomplete != 0) throw std::runtime_error(std::string("a job without a task in \"") + item + "\"");
  }

 private:
  // The object built under the id that pointer names again. The reader has checked that the object there is of the
  // pointer's class, so the one built for it is of that class too.
  template <class T, class U>
  static boost::intrusive_ptr<T> built_before(const std::map<uint32_t, boost::intrusive_ptr<U>>& built,
                                              const item_pointer_t& pointer) {
    const auto found = built.find(pointer.object);
    if (found == built.end()) refuse("object id " + std::to_string(pointer.object) + " names no finished object");
    return boost::static_pointer_cast<T>(found->second);
  }

  // Only a tracked object has an id that can be named again.
  template <class T, class U>
  static boost::intrusive_ptr<T> keep(std::map<uint32_t, boost::intrusive_ptr<U>>& built,
                                      const item_pointer_t& pointer, const boost::intrusive_ptr<T>& object) {
    if (pointer.tracked) built[pointer.object] = object;
    return object;
  }

  task_ptr_t task() {
    reader_.object(task_pointer_class);
    const item_pointer_t pointer = reader_.pointer(nullptr, {&run_class, &log_class, &escan_class});
    if (pointer.type == nullptr) return task_ptr_t();
    if (pointer.earlier) return built_before<task_t>(tasks_, pointer);
    return keep(tasks_, pointer, new_task(pointer.type));
  }

  task_ptr_t new_task(const item_class_t* type) {
    reader_.object(task_class);
    const std::string name = reader_.text();
    task_ptr_t task;
    if (type == &run_class) {
      boost::intrusive_ptr<run_task_t> run(new run_task_t);
      run->synchronous = reader_.flag();
      run->path = reader_.text();
      run->args = strings_of(reader_);
      task = run;
    } else if (type == &log_class) {
      boost::intrusive_ptr<log_task_t> log(new log_task_t);
      log->message = reader_.text();
      task = log;
    } else {
      boost::intrusive_ptr<escan_task_t> scan(new escan_task_t);
      scan->settings = reader_.text();
      task = scan;
    }
    task->name = name;
    return task;
  }

  void job_part(job_t& job) {
    reader_.object(job_class);
    job.task = task();
  }

  // The class information of a base part comes before that of the bases it derives from.
  void periodic_part(periodic_job_t& job) {
    reader_.object(periodic_class);
    job_part(job);
    job.run_if_missed = reader_.flag();
    job.last_run = ptime_of(reader_);
    job.next_run = ptime_of(reader_);
  }

  // The rule's own fields, checked as the schedule text checks them: a job that could never be scheduled is damage.
  periodic_job_ptr_t periodic_rule(const item_class_t* type) {
    if (type == &every_n_mins_class) {
      boost::intrusive_ptr<every_n_mins_job_t> job(new every_n_mins_job_t);
      periodic_part(*job);
      job->minutes = static_cast<uint32_t>(reader_.number(UINT32_MAX));
      if (job->minutes == 0) refuse("a period of 0 minutes");
      return job;
    }
    if (type == &hourly_class) {
      boost::intrusive_ptr<hourly_job_t> job(new hourly_job_t);
      periodic_part(*job);
      job->minute = static_cast<uint32_t>(reader_.number(UINT32_MAX));
      return job;
    }
    if (type == &daily_class) {
      boost::intrusive_ptr<daily_job_t> job(new daily_job_t);
      periodic_part(*job);
      job->time_of_day = duration_below(reader_, span_seconds());
      return job;
    }
    if (type == &weekly_class) {
      boost::intrusive_ptr<weekly_job_t> job(new weekly_job_t);
      periodic_part(*job);
      job->time_of_day = duration_below(reader_, span_seconds());
      reader_.object(weekday_class);
      job->weekday = boost::gregorian::greg_weekday(static_cast<unsigned short>(reader_.number(6)));
      return job;
    }
    boost::intrusive_ptr<monthly_job_t> job(new monthly_job_t);
    periodic_part(*job);
    job->time_of_day = duration_below(reader_, span_seconds());
    job->day = static_cast<uint32_t>(reader_.number(31));
    if (job->day == 0) refuse("day of month 0");
    return job;
  }

  // An at-start or at-end job: the class that holds nothing but its task.
  template <class job_type>
  boost::intrusive_ptr<job_type> task_job(const item_class_t& pointer_class, const item_class_t& type) {
    reader_.object(pointer_class);
    const item_pointer_t pointer = reader_.pointer(&type, {&type});
    if (pointer.type == nullptr) return nullptr;
    if (pointer.earlier) return built_before<job_type>(jobs_, pointer);
    boost::intrusive_ptr<job_type> job(new job_type);
    job_part(*job);
    return keep(jobs_, pointer, job);
  }

  at_start_job_ptr_t job_of(const at_start_job_ptr_t&) {
    return task_job<at_start_job_t>(start_pointer_class, at_start_class);
  }

  at_end_job_ptr_t job_of(const at_end_job_ptr_t&) { return task_job<at_end_job_t>(end_pointer_class, at_end_class); }

  periodic_job_ptr_t job_of(const periodic_job_ptr_t&) {
    reader_.object(periodic_pointer_class);
    const item_pointer_t pointer = reader_.pointer(
        nullptr, {&every_n_mins_class, &hourly_class, &daily_class, &weekly_class, &monthly_class});
    if (pointer.type == nullptr) return nullptr;
    if (pointer.earlier) return built_before<periodic_job_t>(jobs_, pointer);
    return keep(jobs_, pointer, periodic_rule(pointer.type));
  }

  item_reader_t reader_;
  std::map<uint32_t, task_ptr_t> tasks_;                     // by object id
  std::map<uint32_t, boost::intrusive_ptr<job_t>> jobs_;     // by object id
};

// A damaged item is kept for a look by hand: read again it would fail again, and the next save of the sets would
// write over it.
void set_aside(cache_t& cache, const char* item) {
  try {
    cache.set_aside(item);
  } catch (const std::exception& e) {
    agent_log(1, "[Scheduler] Cannot set \"%s\" aside: %s", item, e.what());
  }
}

// A failure is logged here, as the other sets go on loading. The jobs read before the damage stay in the set.
template <class set_type>
void load_set(cache_t& cache, const char* item, set_type& set, refused_sets_t& refused) {
  set.clear();
  try {
    std::string payload;
    cache.load(item, payload);
    set_reader_t(payload).read(item, set);
  } catch (const cache_item_missing_t&) {
  } catch (const std::exception& e) {
    agent_log(2, "[Scheduler] Failed to load schedule from cache: %s", e.what());
    set_aside(cache, item);
    refused[item] = e.what();
  }
}

template <class set_type>
void save_set(cache_t& cache, const char* item, const set_type& set, const refused_sets_t& left_alone) {
  if (left_alone.count(item) == 0) cache.store(item, archive_text(set));
}

}  // namespace

void save_job_sets(cache_t& cache, const job_sets_t& sets, const refused_sets_t& left_alone) {
  try {
    save_set(cache, start_item, sets.at_start_jobs, left_alone);
    save_set(cache, end_item, sets.at_end_jobs, left_alone);
    save_set(cache, periodic_item, sets.periodic_jobs, left_alone);
  } catch (const std::exception& e) {
    agent_log(1, "[Scheduler] Failed to save schedule: %s", e.what());
  }
}

refused_sets_t load_job_sets(cache_t& cache, job_sets_t& sets) {
  refused_sets_t refused;
  load_set(cache, start_item, sets.at_start_jobs, refused);
  load_set(cache, end_item, sets.at_end_jobs, refused);
  load_set(cache, periodic_item, sets.periodic_jobs, refused);
  return refused;
}

}  // namespace scheduler
