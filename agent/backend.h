#pragma once

// "Backend manager": routes the local daemons' reports to the message queue (enterprise mode) or to the HTTP
// statistics manager (standalone mode).

#include "agent/subsystem.h"

extern const char backend_name[];

class backend_t : public subsystem_base_t<&backend_name> {};

// Makes the backend of the agent's mode (enterprise: to the message queue; standalone: to the HTTP statistics).
backend_t* create_backend(agent_t* agent);
