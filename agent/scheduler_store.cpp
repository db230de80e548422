#include "agent/scheduler_store.h"

#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/archive/text_oarchive.hpp>
#include <boost/date_time/gregorian/greg_serialize.hpp>
#include <boost/date_time/posix_time/time_serialize.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

#include "agent/hq_cache.h"
#include "agent/item_archive.h"
#include "agent/log_mgr.h"

namespace {

// The objects that the load running on this thread has built so far. The archive library forgets an object it has
// built when a later part of the payload fails; holding a reference from the moment each object exists releases
// it instead of leaking it.
thread_local std::vector<boost::intrusive_ptr<ref_counted_t>>* built_objects = nullptr;

template <class T>
void construct_held(T* object) {
  ::new (object) T();
  if (built_objects) built_objects->push_back(object);
}

}  // namespace

// An intrusive pointer is stored as the raw pointer it holds, in the archive's form for polymorphic pointers;
// reading takes a reference to the object the archive builds.
namespace boost {
namespace serialization {

template <class Archive, class T>
void save(Archive& archive, const boost::intrusive_ptr<T>& pointer, unsigned int) {
  const T* raw = pointer.get();
  archive << raw;
}

template <class Archive, class T>
void load(Archive& archive, boost::intrusive_ptr<T>& pointer, unsigned int) {
  T* raw = nullptr;
  archive >> raw;
  pointer.reset(raw);
}

template <class Archive, class T>
void serialize(Archive& archive, boost::intrusive_ptr<T>& pointer, unsigned int version) {
  split_free(archive, pointer, version);
}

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

template <class Archive>
void serialize(Archive& archive, scheduler::job_t& job, unsigned int) {
  archive& job.task;
}

template <class Archive>
void serialize(Archive& archive, scheduler::at_start_job_t& job, unsigned int) {
  archive& base_object<scheduler::job_t>(job);
}

template <class Archive>
void serialize(Archive& archive, scheduler::at_end_job_t& job, unsigned int) {
  archive& base_object<scheduler::job_t>(job);
}

template <class Archive>
void serialize(Archive& archive, scheduler::periodic_job_t& job, unsigned int) {
  archive& base_object<scheduler::job_t>(job);
  archive& job.run_if_missed& job.last_run& job.next_run;
}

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

template <class Archive>
void load_construct_data(Archive&, scheduler::run_task_t* object, unsigned int) {
  construct_held(object);
}

template <class Archive>
void load_construct_data(Archive&, scheduler::log_task_t* object, unsigned int) {
  construct_held(object);
}

template <class Archive>
void load_construct_data(Archive&, scheduler::escan_task_t* object, unsigned int) {
  construct_held(object);
}

template <class Archive>
void load_construct_data(Archive&, scheduler::at_start_job_t* object, unsigned int) {
  construct_held(object);
}

template <class Archive>
void load_construct_data(Archive&, scheduler::at_end_job_t* object, unsigned int) {
  construct_held(object);
}

template <class Archive>
void load_construct_data(Archive&, scheduler::every_n_mins_job_t* object, unsigned int) {
  construct_held(object);
}

template <class Archive>
void load_construct_data(Archive&, scheduler::hourly_job_t* object, unsigned int) {
  construct_held(object);
}

template <class Archive>
void load_construct_data(Archive&, scheduler::daily_job_t* object, unsigned int) {
  construct_held(object);
}

template <class Archive>
void load_construct_data(Archive&, scheduler::weekly_job_t* object, unsigned int) {
  construct_held(object);
}

template <class Archive>
void load_construct_data(Archive&, scheduler::monthly_job_t* object, unsigned int) {
  construct_held(object);
}

}  // namespace serialization
}  // namespace boost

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

const char start_item[] = "start-schedule";
const char end_item[] = "end-schedule";
const char periodic_item[] = "periodic-schedule";

template <class set_type>
void save_set(cache_t& cache, const char* item, const set_type& set) {
  const set_type copy = set;
  std::ostringstream stream;
  {
    boost::archive::text_oarchive archive(stream);
    archive << copy;
  }
  cache.store(item, stream.str());
}

// Makes construct_held keep the objects built on this thread until the scope ends.
class holding_built_objects_t {
 public:
  holding_built_objects_t() { built_objects = &held_; }
  ~holding_built_objects_t() { built_objects = nullptr; }
  holding_built_objects_t(const holding_built_objects_t&) = delete;
  holding_built_objects_t& operator=(const holding_built_objects_t&) = delete;

 private:
  std::vector<boost::intrusive_ptr<ref_counted_t>> held_;
};

// The archive form can name no object where a job or its task belongs; such a job could only bring the scheduler
// down when it runs, so a payload holding one is refused like any damaged payload, without that job.
template <class set_type>
void drop_incomplete_jobs(const char* item, set_type& set) {
  size_t dropped = 0;
  for (auto job = set.begin(); job != set.end();) {
    if (*job && (*job)->task) {
      ++job;
    } else {
      job = set.erase(job);
      ++dropped;
    }
  }
  if (dropped != 0) throw std::runtime_error(std::string("a job without a task in \"") + item + "\"");
}

template <class set_type>
void load_set(cache_t& cache, const char* item, set_type& set) {
  std::string payload;
  try {
    cache.load(item, payload);
  } catch (const std::exception&) {
    set.clear();
    return;
  }
  std::istringstream stream(payload);
  const holding_built_objects_t holding;
  item_iarchive_t archive(stream);
  archive >> set;
  drop_incomplete_jobs(item, set);
}

}  // namespace

void save_job_sets(cache_t& cache, const job_sets_t& sets) {
  try {
    save_set(cache, start_item, sets.at_start_jobs);
    save_set(cache, end_item, sets.at_end_jobs);
    save_set(cache, periodic_item, sets.periodic_jobs);
  } catch (const std::exception& e) {
    agent_log(1, "[Scheduler] Failed to save schedule: %s", e.what());
  }
}

void load_job_sets(cache_t& cache, job_sets_t& sets) {
  load_set(cache, start_item, sets.at_start_jobs);
  load_set(cache, end_item, sets.at_end_jobs);
  load_set(cache, periodic_item, sets.periodic_jobs);
}

}  // namespace scheduler
