/*
 * Turns a set of jobs into the text that goes into the cache. Each archive_text overload goes
 * through text_of, whose text archive walks the set and calls the serialize functions for the jobs
 * and, through their pointers, the tasks. A derived class writes its base part before its own
 * fields, so the order of statements here is the order of values in the stored text. set_reader_t
 * in scheduler_store.cpp expects exactly that order, so the two have to stay in step.
 */
#include "agent/scheduler_archive.h"

#include <sstream>

#include <boost/archive/text_oarchive.hpp>
#include <boost/date_time/gregorian/greg_serialize.hpp>
#include <boost/date_time/posix_time/time_serialize.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

#include "agent/intrusive_ptr_archive.h"

// Only the writer is instantiated here: no input archive is included, so the exports below build no reader of the
// library's for these classes.

namespace boost {
namespace serialization {

template <class Archive>
void serialize(Archive& archive, scheduler::task_t& task, unsigned int) {
  archive& task.name;
}

template <class Archive>
void serialize(Archive& archive, scheduler::run_task_t& task, unsigned int) {
  archive& base_object<scheduler::task_t>(task);
  archive& task.synchronous& task.path& task.args;
}

template <class Archive>
void serialize(Archive& archive, scheduler::log_task_t& task, unsigned int) {
  archive& base_object<scheduler::task_t>(task);
  archive& task.message;
}

template <class Archive>
void serialize(Archive& archive, scheduler::escan_task_t& task, unsigned int) {
  archive& base_object<scheduler::task_t>(task);
  archive& task.settings;
}

// The task goes out through its pointer, so one shared by two jobs is written once and then named
// by its object id.
template <class Archive>
void serialize(Archive& archive, scheduler::job_t& job, unsigned int) {
  archive& job.task;
}

template <class Archive>
void serialize(Archive& archive, scheduler::at_start_job_t& job, unsigned int) {
  // Needed although the class adds no fields: it writes the job_t part, which holds the task.
  archive& base_object<scheduler::job_t>(job);
}

template <class Archive>
void serialize(Archive& archive, scheduler::at_end_job_t& job, unsigned int) {
  archive& base_object<scheduler::job_t>(job);
}

template <class Archive>
void serialize(Archive& archive, scheduler::periodic_job_t& job, unsigned int) {
  archive& base_object<scheduler::job_t>(job);
  // next_run is stored so that the next start can tell whether a run was missed; both times may be
  // not-a-date-time.
  archive& job.run_if_missed& job.last_run& job.next_run;
}

// The bases nest, so a 15-minute job gives its task, run_if_missed, last_run, next_run and then
// 15.
template <class Archive>
void serialize(Archive& archive, scheduler::every_n_mins_job_t& job, unsigned int) {
  archive& base_object<scheduler::periodic_job_t>(job);
  archive& job.minutes;
}

template <class Archive>
void serialize(Archive& archive, scheduler::hourly_job_t& job, unsigned int) {
  archive& base_object<scheduler::periodic_job_t>(job);
  archive& job.minute;
}

template <class Archive>
void serialize(Archive& archive, scheduler::daily_job_t& job, unsigned int) {
  archive& base_object<scheduler::periodic_job_t>(job);
  archive& job.time_of_day;
}

template <class Archive>
void serialize(Archive& archive, scheduler::weekly_job_t& job, unsigned int) {
  archive& base_object<scheduler::periodic_job_t>(job);
  archive& job.time_of_day& job.weekday;
}

template <class Archive>
void serialize(Archive& archive, scheduler::monthly_job_t& job, unsigned int) {
  archive& base_object<scheduler::periodic_job_t>(job);
  archive& job.time_of_day& job.day;
}

}  // namespace serialization
}  // namespace boost

// The library registers no pointer serializer for a base marked abstract; the exported keys below
// name the concrete class behind a base pointer and must equal the names in scheduler_store's
// class table.
BOOST_SERIALIZATION_ASSUME_ABSTRACT(scheduler::task_t)
BOOST_SERIALIZATION_ASSUME_ABSTRACT(scheduler::job_t)
BOOST_SERIALIZATION_ASSUME_ABSTRACT(scheduler::periodic_job_t)

BOOST_CLASS_EXPORT_GUID(scheduler::run_task_t, "scheduler::run_task_t")
BOOST_CLASS_EXPORT_GUID(scheduler::log_task_t, "scheduler::log_task_t")
BOOST_CLASS_EXPORT_GUID(scheduler::escan_task_t, "scheduler::escan_task_t")
BOOST_CLASS_EXPORT_GUID(scheduler::at_start_job_t, "scheduler::at_start_job_t")
BOOST_CLASS_EXPORT_GUID(scheduler::at_end_job_t, "scheduler::at_end_job_t")
BOOST_CLASS_EXPORT_GUID(scheduler::every_n_mins_job_t, "scheduler::every_n_mins_job_t")
BOOST_CLASS_EXPORT_GUID(scheduler::hourly_job_t, "scheduler::hourly_job_t")
BOOST_CLASS_EXPORT_GUID(scheduler::daily_job_t, "scheduler::daily_job_t")
BOOST_CLASS_EXPORT_GUID(scheduler::weekly_job_t, "scheduler::weekly_job_t")
BOOST_CLASS_EXPORT_GUID(scheduler::monthly_job_t, "scheduler::monthly_job_t")

namespace scheduler {

namespace {

template <class set_type>
std::string text_of(const set_type& set) {
  // Copies only the pointers; the jobs stay shared and must not change while they are written.
  const set_type copy = set;
  std::ostringstream stream;
  {
    // The archive completes its output in its destructor, so the block has to end before the text
    // is taken.
    boost::archive::text_oarchive archive(stream);
    archive << copy;
  }
  return stream.str();
}

}  // namespace

// The sets are ordered by pointer, so equal schedules can give their jobs in a different order.
std::string archive_text(const std::set<at_start_job_ptr_t>& set) { return text_of(set); }
std::string archive_text(const std::set<at_end_job_ptr_t>& set) { return text_of(set); }
std::string archive_text(const std::set<periodic_job_ptr_t>& set) { return text_of(set); }

}  // namespace scheduler
