#include "agent/client_keeper.h"

#include "agent/placeholder.h"

const char ck_name[] = "Client keeper";

client_keeper_t* create_client_keeper(agent_t*) { return new placeholder_t<client_keeper_t>; }
