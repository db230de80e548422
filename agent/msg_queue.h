#pragma once

// "Message queue": the persistent queues of commands for the central server. So far nothing is ever queued.

#include <string>

#include "agent/subsystem.h"

extern const char msgq_name[];

class msg_queue_t : public subsystem_base_t<&msgq_name> {
 public:
  // True when no configuration-save command is queued.
  virtual bool configs_sent() const = 0;
  // Queues the report of a finished (or skipped) scheduled job, sent to the server as JOBEXECUTED. Any thread.
  virtual void add_job_executed(bool result, const std::string& job_name, const std::string& message) = 0;
};

msg_queue_t* create_msg_queue(agent_t* agent);
