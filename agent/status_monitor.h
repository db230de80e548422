#pragma once

// "Status monitor": the agent's status pair for the local daemons (state, substate), and at start-up whether the
// agent is ready. Raises on_status_changed at every connector status change and when the server data become
// complete.
//
// Threads: status on the local server's workers, check_started on an agent io thread, the slots on whatever thread
// fires the connector's and the data holder's signals; on_status_changed runs its subscribers in the firing thread.

#include <cstdint>
#include <utility>

#include <boost/signals2/signal.hpp>

#include "agent/subsystem.h"

extern const char sm_name[];

class status_monitor_t : public subsystem_base_t<&sm_name> {
 public:
  enum { not_yet = 0, started = 1, failed = 2 };

  boost::signals2::signal<void()> on_status_changed;

  // Standalone (1, 0); enterprise with complete data (2, 0) when connected, else (2, 1); otherwise by connector
  // status (status_pair).
  virtual std::pair<uint32_t, uint32_t> status() = 0;
  // Polled by the agent's monitor report every 100 ms; timed_out tells that the caller's waiting time is over.
  virtual int check_started(bool timed_out) = 0;
};

// The pair of an enterprise agent whose server data are not complete, by connector status; a status the connector
// never produces gives (4, 1024) and the error line "Unknown connector status: <value>".
std::pair<uint32_t, uint32_t> status_pair(uint32_t connector_status);

// What check_started decides from what it reads of the agent.
struct start_facts_t {
  bool enterprise = false;
  bool has_scanner_app = false;
  int mode = 0;  // run_mode_t: 0 daemon, 2 check-only
  bool bases_checked = false;
  bool data_complete = false;
  uint32_t connector_status = 0;
  bool first_connect_failed = false;
  bool timed_out = false;
};
// Logs the bases time-out error line itself; the data holder's missing report is the caller's (missing set true).
int start_answer(const start_facts_t& facts, bool& report_missing);

status_monitor_t* create_status_monitor(agent_t* agent);
