#include "agent/process.h"

#include "agent/placeholder.h"

const char pm_name[] = "Process manager";

process_mgr_t* create_process_mgr(agent_t*) { return new placeholder_t<process_mgr_t>; }
