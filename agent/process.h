#pragma once

// "Process manager": Launches and reaps the agent's child processes.
// So far only its place in the agent's creation order exists; the subsystem's own work lands with its issue.

#include "agent/subsystem.h"

extern const char pm_name[];

class process_mgr_t : public subsystem_base_t<&pm_name> {};

process_mgr_t* create_process_mgr(agent_t* agent);
