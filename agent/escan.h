#pragma once

// "Enterprise scan manager": Starts and aborts the enterprise scanner.
// So far only its place in the agent's creation order exists; the subsystem's own work lands with its issue.

#include "agent/subsystem.h"

extern const char escan_name[];

class scanner_t : public subsystem_base_t<&escan_name> {};

scanner_t* create_scanner(agent_t* agent);
