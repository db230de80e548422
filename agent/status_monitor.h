#pragma once

// "Status monitor": decides at start-up whether the agent is ready.

#include "agent/subsystem.h"

extern const char sm_name[];

class status_monitor_t : public subsystem_base_t<&sm_name> {
 public:
  enum { not_yet = 0, started = 1, failed = 2 };

  // Polled by the agent's monitor report every 100 ms; timed_out tells that the caller's waiting time is over.
  virtual int check_started(bool timed_out) = 0;
};

status_monitor_t* create_status_monitor(agent_t* agent);
