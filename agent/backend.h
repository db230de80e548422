#pragma once

// "Backend manager": routes the local daemons' reports to the message queue (enterprise mode) or to the HTTP
// statistics manager (standalone mode).

#include <cstdint>
#include <string>

#include "agent/app_config.h"
#include "agent/subsystem.h"

extern const char backend_name[];

class backend_t : public subsystem_base_t<&backend_name> {
 public:
  // Called before a configuration is looked up. In standalone mode the component's files are read again and the
  // result reaches the data holder on this thread; enterprise mode has nothing to check. Never throws: a failure
  // is logged.
  virtual void check_config(uint32_t app_id, const std::string& component) = 0;
  // Keeps the application's whole configuration for the server (enterprise mode: the cache item "<id>.conf", which
  // throws the cache's errors); standalone mode has nowhere to keep it and logs so.
  virtual void save_config(uint32_t app_id, const app_config_t& config) = 0;
};

// Makes the backend of the agent's mode (enterprise: to the message queue; standalone: to the HTTP statistics).
backend_t* create_backend(agent_t* agent);
