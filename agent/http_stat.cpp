#include "agent/http_stat.h"

#include "agent/placeholder.h"

const char hsm_name[] = "HTTP stat manager";

http_stat_mgr_t* create_http_stat_mgr(agent_t*) { return new placeholder_t<http_stat_mgr_t>; }
