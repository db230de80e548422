#pragma once

// The Boost text archive form of the scheduler's job sets, as the cache items "start-schedule", "end-schedule" and
// "periodic-schedule" hold them: jobs and tasks as polymorphic objects under export keys equal to their qualified
// class names, class versions 0. Items written by earlier runs must stay readable, so this form must not change;
// scheduler_store reads it back with a strict reader of its own.

#include <set>
#include <string>

#include "agent/scheduler_jobs.h"

namespace scheduler {

// The archive's text of a copy of the set. Throws the archive library's std::exception.
std::string archive_text(const std::set<at_start_job_ptr_t>& set);
std::string archive_text(const std::set<at_end_job_ptr_t>& set);
std::string archive_text(const std::set<periodic_job_ptr_t>& set);

}  // namespace scheduler
