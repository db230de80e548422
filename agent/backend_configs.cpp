#include "agent/backend_configs.h"

#include <exception>
#include <string>

#include "agent/agent.h"
#include "agent/file_reader.h"
#include "agent/hq_cache.h"
#include "agent/log_mgr.h"
#include "agent/msg_queue.h"
#include "ipc/qu_log.h"

namespace {

constexpr int error_level = 1;

}  // namespace

void hq_check_config(agent_t&, uint32_t, const std::string&) {}

// Once queued, the save reaches the server, which sends the configuration back: a daemon told that its store failed
// would see it applied all the same. The cache item is only the fallback for a start without the server, so a cache
// that cannot take it costs that fallback, not the store.
void hq_save_config(agent_t& agent, uint32_t app_id, const app_config_t& config) {
  agent.holder<msg_queue_t>()->save_config(app_id, config);
  const std::string item = app_config_cache_name(app_id);
  try {
    store_cached(*agent.holder<cache_t>(), item, config);
  } catch (const std::exception& e) {
    agent_log(error_level, "Cannot store \"%s\" in cache: %s", item.c_str(), quelt::ipc::Printable(e.what()).c_str());
  }
}

void sa_check_config(agent_t& agent, uint32_t app_id, const std::string& component) {
  try {
    agent.holder<file_reader_t>()->read_component_config(app_id, to_ci_string(component));
  } catch (const std::exception& e) {
    agent_log(error_level, "Cannot check component's config: %s", quelt::ipc::Printable(e.what()).c_str());
  }
}

void sa_save_config(agent_t&, uint32_t, const app_config_t&) {
  agent_log(error_level, "Cannot save config in standalone mode, information will be lost");
}
