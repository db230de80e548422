#include "agent/updater.h"

#include <stdexcept>

const char upd_name[] = "Updater";

updater_t::updater_t(agent_t* agent) : agent_(agent) {}

void updater_t::configure(const config_t&) {}

// Nothing could be marked: saying an update was forced would be a lie to whoever asked for it.
void updater_t::force_update(int) { throw std::runtime_error("Forced update is not available: no product is known"); }

updater_t* create_updater(agent_t* agent) { return new updater_t(agent); }
