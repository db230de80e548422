#pragma once

// "Pid file manager": writes the process id into the pid file ("Agent/PidFile") and holds an exclusive lock on it
// while the agent lives, so that a second agent with the same pid file fails at start. The file is removed when
// the agent is destroyed; stop leaves it alone. A check-only run never touches it.

#include <string>

#include "agent/subsystem.h"

extern const char pf_name[];

class pid_file_t : public subsystem_base_t<&pf_name> {
 public:
  // While the lock is held, the text becomes the file's whole content; otherwise nothing happens. Must not run
  // during a configure.
  virtual void set_content(const std::string& text) = 0;
};

pid_file_t* create_pid_file(agent_t* agent);
