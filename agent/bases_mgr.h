#pragma once

// "Virus bases manager": reads the scanning engine's version and the headers of the virus-base files, judges the
// set of bases and reports it to the central server (VIRUSBASES, BASESTATUS, AGENTSTATUS) after every check and
// again whenever the connection comes up. Checks run after every configuration and every successful update of the
// bases product. Created in the enterprise daemon run mode.
//
// Threads: checks and reports run in the manager's strand; get_bases_info takes the manager's mutex and may be
// called from any thread; bases_checked reads an atomic.

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "agent/subsystem.h"

extern const char bm_name[];

class bases_mgr_t : public subsystem_base_t<&bm_name> {
 public:
  // The engine version (major × 100 + minor) and the record total of the valid bases of the last check.
  virtual void get_bases_info(uint32_t& engine_version, uint32_t& total_records) const = 0;
  // True once a check has ended, also one that an error ended (logged at ERROR, engine version and total 0).
  virtual bool bases_checked() const = 0;
};

// What the manager sends to the central server; the agent's goes through the connector's protocol client, tests
// record it.
class bases_link_t {
 public:
  virtual ~bases_link_t() = default;
  virtual void send_virus_bases(const std::string& text) = 0;
  virtual void send_base_status(const std::string& text) = 0;
  virtual void send_agent_status(const std::string& text) = 0;
};

bases_mgr_t* create_bases_mgr(agent_t* agent);
// As above with the link a test gives.
bases_mgr_t* create_bases_mgr(agent_t* agent, boost::shared_ptr<bases_link_t> link);
