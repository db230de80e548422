#pragma once

// "Config file reader": in standalone mode (and in the export run) reads the components' own configuration files
// and announces every component's configuration through config_read, as the central server connection does in
// enterprise mode.
//
// Threads: configure runs on the agent's thread at start and reload, read_component_config on the local server's
// threads. One mutex makes reading and publishing exclusive; config_read is emitted with it held, so a handler must
// not call back into the reader.

#include <cstdint>
#include <set>

#include <boost/signals2/signal.hpp>

#include "agent/app_config.h"
#include "agent/subsystem.h"

extern const char fr_name[];

class file_reader_t : public subsystem_base_t<&fr_name> {
 public:
  // One emission per group of components that use the same set of files: the union of those files' parameters.
  boost::signals2::signal<void(const std::set<app_comp_id_t>&, const app_config_t&)> config_read;

  // Re-reads the component's files and announces the groups of the files that changed since they were last read.
  // Throws the metaconfiguration's errors for an unknown application or component; file errors are only logged.
  virtual void read_component_config(uint32_t app_id, const ci_string& component) = 0;
};

file_reader_t* create_file_reader(agent_t* agent);
