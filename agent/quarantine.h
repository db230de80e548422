#pragma once

// "Quarantine manager": holds its place in the enterprise daemon and check-only runs and does nothing.

#include "agent/subsystem.h"

extern const char q_mgr_name[];

class q_mgr_t : public subsystem_base_t<&q_mgr_name> {};

q_mgr_t* create_q_mgr(agent_t* agent);
