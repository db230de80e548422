#pragma once

// "Backend manager": routes the local daemons' reports to the message queue (enterprise mode) or to the HTTP
// statistics manager (standalone mode).

#include "agent/subsystem.h"

extern const char backend_name[];

class backend_t : public subsystem_base_t<&backend_name> {};

// Makes hq_backend_t when the agent is in enterprise mode, sa_backend_t otherwise.
backend_t* create_backend(agent_t* agent);
