#pragma once

// "Metaconfig data": the suite's applications, their numeric ids, components and configuration files, declared in
// the metaconfiguration files. So far no metaconfiguration file is loaded, so no application is known.

#include <cstdint>
#include <string>

#include "agent/subsystem.h"

extern const char amc_data_name[];

class amc_data_t : public subsystem_base_t<&amc_data_name> {
 public:
  // The id of the declared application of that name; throws std::runtime_error "unknown application: <name>".
  virtual uint32_t app_id(const std::string& app_name) const = 0;
};

amc_data_t* create_amc_data(agent_t* agent);
