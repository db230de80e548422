#pragma once

// "Config file reader": Reads the components' own configuration files in standalone mode and the export run.
// So far only its place in the agent's creation order exists; the subsystem's own work lands with its issue.

#include "agent/subsystem.h"

extern const char fr_name[];

class file_reader_t : public subsystem_base_t<&fr_name> {};

file_reader_t* create_file_reader(agent_t* agent);
