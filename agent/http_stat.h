#pragma once

// "HTTP stat manager": Posts the virus statistics of standalone mode to the HTTP statistics server.
// So far only its place in the agent's creation order exists; the subsystem's own work lands with its issue.

#include "agent/subsystem.h"

extern const char hsm_name[];

class http_stat_mgr_t : public subsystem_base_t<&hsm_name> {};

http_stat_mgr_t* create_http_stat_mgr(agent_t* agent);
