#pragma once

// The scheduler's three job sets kept in the agent's cache, so that a station that cannot reach the central server
// after a start still runs the last schedule it received. Each set is one cache item ("start-schedule",
// "end-schedule", "periodic-schedule") holding a Boost.Serialization text archive of the set; jobs and tasks are
// stored as polymorphic objects under export keys equal to their qualified class names. A task's running state is
// not stored. The caller serialises access to the sets.

#include <map>
#include <string>

#include "agent/scheduler_jobs.h"

class cache_t;

namespace scheduler {

// The items of the sets that load_job_sets could not read, each with the reason. Such an item was set aside as
// "<item>.bad", and the set in memory is not what the item held: the scheduler leaves the item unwritten until a new
// schedule or a drop of the server data replaces the set.
typedef std::map<std::string, std::string> refused_sets_t;

// Stores the three sets, in the order above, but not those named in left_alone. Never throws: a failure logs
// "[Scheduler] Failed to save schedule: %s" at level 1 and ends the saving, so the items after the failing one keep
// their previous contents.
void save_job_sets(cache_t& cache, const job_sets_t& sets, const refused_sets_t& left_alone = refused_sets_t());

// Replaces the three sets from the cache, each on its own, in the same order. A missing item gives an empty set and
// no log line. An item that fails to load, or whose payload the reader refuses, is logged as
// "[Scheduler] Failed to load schedule from cache: %s" at level 2, set aside as "<item>.bad" and returned with the
// reason; its set keeps the jobs read before the damage (none when the load failed), and the other sets load all
// the same. Throws nothing.
refused_sets_t load_job_sets(cache_t& cache, job_sets_t& sets);

}  // namespace scheduler
