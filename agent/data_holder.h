#pragma once

// "Data holder": the configuration of every (application, component) pair the agent serves, and the station's
// rights. In enterprise mode they come from the central server through the connector, are mirrored into the cache
// items "<id>.conf" and "rights", and are read back from there when the first connection attempt fails. In
// standalone mode (and in the export run) the config file reader delivers the configurations; nothing goes to the
// cache and no rights ever arrive.
//
// Threads: every operation may run on any thread; one mutex guards the tables. The three signals are never raised
// under that mutex: each invocation is posted to the agent's io_service and runs later on a worker, so a slot may
// call back into the holder. The held configurations and rights are never changed in place, so a pointer handed out
// stays an unchanging snapshot for as long as the caller keeps it.

#include <cstdint>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "agent/app_config.h"
#include "agent/subsystem.h"
#include "kern/rights.h"

extern const char dh_name[];

class data_holder_t : public subsystem_base_t<&dh_name> {
 public:
  // Posted each time every required pair has a configuration and rights are held, after it was not so.
  boost::signals2::signal<void()> on_data_complete;
  // Posted with the pairs whose configuration was replaced: from the server, the cache, a daemon or, in standalone
  // mode, a component file read again. Changes made while an invocation waits to run join it: one waits at most,
  // with every pair changed since it was posted.
  boost::signals2::signal<void(const std::set<app_comp_id_t>&)> on_configs_changed;
  // Posted each time the held rights are replaced by different ones.
  boost::signals2::signal<void()> on_rights_changed;

  // The pair's configuration. In standalone mode the component's files are read again first. The pair counts as
  // required from now on, declared or not, so that the status shows what a daemon asked for and did not get.
  // Throws std::runtime_error "No config for app <id> and comp \"<component>\"" when none is held.
  virtual boost::shared_ptr<const app_config_t> config(uint32_t app_id, const std::string& component) = 0;
  // Enterprise mode only (elsewhere nothing happens): merges the parameters into the application's configuration,
  // hands the whole application's configuration to the backend, and once the backend took it, keeps it and derives
  // every held component of it again. Throws std::runtime_error "configuration of application <id> would hold <n>
  // parameters, more than the 65536 a daemon can be handed" or "... would take <n> bytes to save, more than the
  // 4194304 the server link carries in one command", and whatever the backend's save throws; nothing changes then.
  virtual void set_config(uint32_t app_id, const std::string& component, const app_config_t& parameters) = 0;
  // Throws std::runtime_error "No rights available" until rights arrive.
  virtual boost::shared_ptr<const rights_t> rights() = 0;
  // Forgets every configuration and the rights; the required pairs stay required. Touches no cache item.
  virtual void clear() = 0;
  virtual bool is_complete() = 0;
  // Logs the missing rights and the pairs without configuration ("<id>/<component> " each).
  virtual void report_missing() = 0;
  // Fills the rights and the applications with a missing pair from the cache; an item that cannot be read is
  // logged and skipped.
  virtual void load_from_cache() = 0;
  // Gives every component named "quelt-monitor" (any letter case) an empty configuration.
  virtual void set_empty_monitor_configs() = 0;
  // Hands the merged configurations of the application's components to the backend manager. Throws
  // std::runtime_error "app <id>/<component> has no config, export is impossible" when a component with
  // configuration files has no configuration, and "app <id> has no components with standalone config or it is
  // completely empty" when nothing is left to export; nothing is handed on then.
  virtual void export_config(uint32_t app_id) = 0;
};

data_holder_t* create_data_holder(agent_t* agent);
