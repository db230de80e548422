#include "agent/escan.h"

#include "agent/placeholder.h"

const char escan_name[] = "Enterprise scan manager";

scanner_t* create_scanner(agent_t*) { return new placeholder_t<scanner_t>; }
