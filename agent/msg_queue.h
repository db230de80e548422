#pragma once

// "Message queue": the persistent queues of commands for the central server. So far nothing is ever queued.

#include "agent/subsystem.h"

extern const char msgq_name[];

class msg_queue_t : public subsystem_base_t<&msgq_name> {
 public:
  // True when no configuration-save command is queued.
  virtual bool configs_sent() const = 0;
};

msg_queue_t* create_msg_queue(agent_t* agent);
