#include "agent/bases_mgr.h"

#include "agent/placeholder.h"

const char bm_name[] = "Virus bases manager";

bases_mgr_t* create_bases_mgr(agent_t*) { return new placeholder_t<bases_mgr_t>; }
