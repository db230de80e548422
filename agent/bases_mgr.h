#pragma once

// "Virus bases manager": Tracks the virus bases and the scanning engine's version.
// So far only its place in the agent's creation order exists; the subsystem's own work lands with its issue.

#include "agent/subsystem.h"

extern const char bm_name[];

class bases_mgr_t : public subsystem_base_t<&bm_name> {};

bases_mgr_t* create_bases_mgr(agent_t* agent);
