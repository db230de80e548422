#pragma once

// "Server": the local IPC server of the suite's daemons. So far it opens no session; pause and resume only keep
// the state that the session will follow.

#include "agent/subsystem.h"

extern const char server_name[];

class server_t : public subsystem_base_t<&server_name> {
 public:
  // Called by the agent's reload once every worker is parked, and resume at the end of every reload.
  virtual void pause() = 0;
  virtual void resume() = 0;
};

server_t* create_server(agent_t* agent);
