#include "agent/scheduler.h"

#include "agent/placeholder.h"

const char sch_name[] = "Scheduler";

scheduler_t* create_scheduler(agent_t*) { return new placeholder_t<scheduler_t>; }
