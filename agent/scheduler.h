#pragma once

// "Scheduler": Runs the server's schedules: commands, enterprise scans and log entries.
// So far only its place in the agent's creation order exists; the subsystem's own work lands with its issue.

#include "agent/subsystem.h"

extern const char sch_name[];

class scheduler_t : public subsystem_base_t<&sch_name> {};

scheduler_t* create_scheduler(agent_t* agent);
