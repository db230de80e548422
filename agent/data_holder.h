#pragma once

// "Data holder": the configurations and rights the central server delivered, per application and component.
// So far it holds none.

#include <cstdint>

#include "agent/subsystem.h"

extern const char dh_name[];

class data_holder_t : public subsystem_base_t<&dh_name> {
 public:
  // Hands the configurations of the application's components to the backend manager. Throws std::runtime_error
  // "app <id> has no config, export is impossible" when the application has none.
  virtual void export_config(uint32_t app_id) = 0;
};

data_holder_t* create_data_holder(agent_t* agent);
