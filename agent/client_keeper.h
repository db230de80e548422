#pragma once

// "Client keeper": Keeps the records of running applications and components and their subscriptions.
// So far only its place in the agent's creation order exists; the subsystem's own work lands with its issue.

#include "agent/subsystem.h"

extern const char ck_name[];

class client_keeper_t : public subsystem_base_t<&ck_name> {};

client_keeper_t* create_client_keeper(agent_t* agent);
