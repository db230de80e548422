#pragma once

// "Monitor client": tells the monitor daemon that started the agent whether the start succeeded, through one byte on
// standard output, which the monitor reads.

#include "agent/subsystem.h"

extern const char mc_name[];

class monitor_client_t : public subsystem_base_t<&mc_name> {
 public:
  // Write a blank (started) or "E" (failed) to descriptor 1, retrying on EAGAIN and EINTR; any other failure
  // throws std::domain_error "error incommunicate with monitor: <reason>".
  virtual void report_started() = 0;
  virtual void report_error() = 0;
};

monitor_client_t* create_monitor_client(agent_t* agent);
