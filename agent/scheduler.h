#pragma once

// "Scheduler": runs the jobs of the central server's schedule on this station: at-start jobs once when scheduling
// starts, at-end jobs when the scheduler stops, periodic jobs whenever their next run comes. Every finished task,
// and every run skipped because the job was still running, is reported through the message queue. The three job
// sets are kept in the cache so that a station that cannot reach the server after a start runs its last schedule.
// Each set is read on its own: one that cannot be read is set aside and costs none of the others, and the stop,
// which stores the sets, leaves its item alone until a schedule text or a drop of the server data replaces it.
//
// Threads: the scheduler has no thread of its own. Its entry points, its timer and the tasks it posts run on the
// agent's io threads; task completions arrive on whatever thread a task ends on. One mutex guards all its state,
// and no task is ever started under it.

#include <chrono>
#include <string>

#include "agent/scheduler_jobs.h"
#include "agent/subsystem.h"

extern const char sch_name[];

class scheduler_t : public subsystem_base_t<&sch_name> {
 public:
  // What the connector's signals deliver. A schedule text replaces the job sets and stores them only when it parses
  // and builds ("[Scheduler] Schedule parse failed: %s" otherwise, nothing changed); the first text, or the first
  // failed connect, starts scheduling, which runs the at-start jobs and the jobs missed while the agent was down,
  // once per process. A drop of the server data forgets the jobs in memory.
  virtual void on_schedule_text(const std::string& text) = 0;
  virtual void on_first_connect_failed() = 0;
  virtual void on_drop_server_data() = 0;
};

// What the scheduler takes from its maker; tests pass their own clock and short waits.
struct scheduler_options_t {
  scheduler::now_source_t now;                    // the local wall clock at one-second resolution
  std::chrono::steady_clock::duration stop_wait;  // how long stop waits for running tasks
  std::chrono::steady_clock::duration max_sleep;  // the longest timer wait before the jobs are looked at again
};

// The agent's scheduler: the local wall clock, a 10 s stop wait, a 30-minute longest timer wait.
scheduler_t* create_scheduler(agent_t* agent);
scheduler_t* create_scheduler(agent_t* agent, const scheduler_options_t& options);
