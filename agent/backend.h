#pragma once

// "Backend manager": routes the local daemons' reports to the message queue (enterprise mode) or to the HTTP
// statistics manager (standalone mode).
//
// Threads: called from the local server's workers, from the client keeper under its lock and from the data holder;
// the backend keeps no state of its own and never calls back into its callers.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/app_config.h"
#include "agent/subsystem.h"
#include "ipc/messages/qu_stat_messages.h"

extern const char backend_name[];

// Who a virus or statistics report is attributed to: nothing known is application 0, uuid "0", user "Unknown".
struct stat_source_t {
  uint32_t app_id = 0;
  std::string uuid = "0";
  std::string user = "Unknown";
};

// One global-statistics report: counter id to value; counter 0 is the number of scanned objects.
typedef std::map<uint32_t, uint32_t> stat_counters_t;

// The 45 counters 0 to 44, each 0.
stat_counters_t make_stat_counters();

class backend_t : public subsystem_base_t<&backend_name> {
 public:
  // Called before a configuration is looked up. In standalone mode the component's files are read again and the
  // result reaches the data holder on this thread; enterprise mode has nothing to check. Never throws: a failure
  // is logged.
  virtual void check_config(uint32_t app_id, const std::string& component) = 0;
  // Keeps the application's whole configuration for the server (enterprise mode: the cache item "<id>.conf", which
  // throws the cache's errors); standalone mode has nowhere to keep it and logs so.
  virtual void save_config(uint32_t app_id, const app_config_t& config) = 0;
  // Enterprise mode: one VIRUS record per entry; standalone mode: counted for the statistics post, as reported by
  // the user of the request served on the calling thread.
  virtual void report_infections(const std::vector<quelt::velld::ObjectInfoEx>& records,
                                 const stat_source_t& source) = 0;
  // Enterprise mode: one STATISTICS record; standalone mode: the scanned count goes to the statistics post.
  virtual void report_statistics(const stat_counters_t& counters, const stat_source_t& source) = 0;
  // The start of a running application (started false: a re-report after the server connection came back, which
  // queues no begin record). Enterprise mode throws when there is no server client to tell; standalone does nothing.
  virtual void child_started(uint32_t pid, const std::string& uuid, uint32_t app_id, const std::string& user,
                             const std::string& cmdline, bool started, int kind) = 0;
  virtual void child_ended(uint32_t pid, const std::string& uuid, uint32_t app_id, uint32_t value) = 0;
};

// Makes the backend of the agent's mode (enterprise: to the message queue; standalone: to the HTTP statistics).
backend_t* create_backend(agent_t* agent);
