#pragma once

// "Monitor client": the agent's link to the monitor daemon that starts and watches it. The start report is one
// byte on standard output, which the monitor reads; reload requests (0x2008) go to the monitor's IPC address
// ("Agent/MonitorAddress") when "Agent/UseMonitor" allows them, each within "Agent/MonitorResponseTime" seconds.

#include <set>

#include "agent/subsystem.h"

extern const char mc_name[];

class monitor_client_t : public subsystem_base_t<&mc_name> {
 public:
  // Write a blank (started) or "E" (failed) to descriptor 1, retrying on EAGAIN and EINTR; any other failure
  // throws std::domain_error "error incommunicate with monitor: <reason>". "Agent/UseMonitor" does not matter here.
  virtual void report_started() = 0;
  virtual void report_error() = 0;
  // Asks the monitor to reload the components running with these process ids, in ascending order; only in daemon
  // mode with the monitor in use. A session that could not be opened at configuration is tried again here. Failures
  // are logged, never thrown; one request runs at a time. The monitor is a peer: the stop (a subsystem's stop) ends
  // at once a request under way, its connect included, and refuses every later one ("[Monitor client] Will not
  // reload components, the agent stops"). No session's close waits for the monitor either.
  virtual void reload_components(const std::set<int>& pids) = 0;
};

monitor_client_t* create_monitor_client(agent_t* agent);
