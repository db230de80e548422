#include "agent/backend.h"

#include "agent/placeholder.h"

const char backend_name[] = "Backend manager";

// The enterprise backend (hq_backend_t) and the standalone one (sa_backend_t) part ways when the local services
// land; until then one placeholder serves both modes.
backend_t* create_backend(agent_t*) { return new placeholder_t<backend_t>; }
