#include "agent/updater.h"

const char upd_name[] = "Updater";

updater_t::updater_t(agent_t* agent) : agent_(agent) {}

void updater_t::configure(const config_t&) {}

void updater_t::force_update(int) {}

updater_t* create_updater(agent_t* agent) { return new updater_t(agent); }
