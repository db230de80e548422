#pragma once

// The scheduler's three job sets kept in the agent's cache, so that a station that cannot reach the central server
// after a start still runs the last schedule it received. Each set is one cache item ("start-schedule",
// "end-schedule", "periodic-schedule") holding a Boost.Serialization text archive of the set; jobs and tasks are
// stored as polymorphic objects under export keys equal to their qualified class names. A task's running state is
// not stored. The caller serialises access to the sets.

#include "agent/scheduler_jobs.h"

class cache_t;

namespace scheduler {

// Stores the three sets, in the order above. Never throws: a failure logs "[Scheduler] Failed to save schedule: %s"
// at level 1 and ends the saving, so the items after the failing one keep their previous contents.
void save_job_sets(cache_t& cache, const job_sets_t& sets);

// Replaces the three sets from the cache, in the same order. A missing item gives an empty set and no log line. An
// item that fails to load gives an empty set, is logged as "[Scheduler] Failed to load schedule from cache: %s" at
// level 2 and set aside as "<item>.bad". A payload the reader refuses is set aside too and throws its
// std::exception: the set being read keeps the jobs read so far and the sets after it keep what they held.
void load_job_sets(cache_t& cache, job_sets_t& sets);

}  // namespace scheduler
