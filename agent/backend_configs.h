#pragma once

// The configuration half of the backend manager, one pair of operations per mode; the backend's two
// implementations (enterprise and standalone) forward check_config and save_config here.

#include <cstdint>
#include <string>

#include "agent/app_config.h"

class agent_t;

// Enterprise mode: the server holds the configurations, there is nothing to re-read.
void hq_check_config(agent_t& agent, uint32_t app_id, const std::string& component);
// Enterprise mode: queues the save for the server, then stores the configuration as the cache item "<id>.conf";
// throws the cache's errors.
void hq_save_config(agent_t& agent, uint32_t app_id, const app_config_t& config);

// Standalone mode: the config file reader reads the component's files again and announces what changed; its
// errors are logged as "Cannot check component's config: <text>", never thrown.
void sa_check_config(agent_t& agent, uint32_t app_id, const std::string& component);
// Standalone mode: logs that the configuration is lost.
void sa_save_config(agent_t& agent, uint32_t app_id, const app_config_t& config);
