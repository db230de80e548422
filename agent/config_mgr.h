#pragma once

// Holders that keep a configuration file loaded as a config_t and load it again on demand. No locks: loading runs
// on the thread that constructs, starts or reloads the agent while the io threads are paused.

#include <map>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "agent/config.h"
#include "agent/subsystem.h"

// The implementation both holders share.
class conf_mgr_impl_t {
 public:
  // The held configuration logs its warnings at level 2, untagged.
  conf_mgr_impl_t();

  void set_path(const std::string& path) { path_ = path; }
  const std::string& path() const { return path_; }
  // Parses the file into a fresh configuration, applies the overrides and swaps the entries in; the held object
  // (and references to it) stays the same. Any failure leaves the held configuration as it was.
  void reload();
  void set_override(const std::string& key, const std::string& source, const std::string& value);
  config_t& config() { return config_; }

 private:
  std::map<std::string, std::pair<std::string, std::string>> overrides_;  // key -> (source, value)
  std::string path_;
  config_t config_;
};

// The agent's own configuration file with the command-line overrides.
class agent_config_mgr_t {
 public:
  agent_config_mgr_t();

  void set_file(const std::string& path);
  // Throws the parser's or the reader's error, keeping the previous configuration.
  void reload();
  // Recorded and applied at once; applied again after every reload.
  void set_override(const std::string& key, const std::string& source, const std::string& value);
  const config_t& config() const;

 private:
  boost::shared_ptr<conf_mgr_impl_t> impl_;
};

extern const char ccmgr_name[];

// "Common config manager": the suite's common ini file, loaded again each time the subsystem is configured.
class common_config_mgr_t : public subsystem_base_t<&ccmgr_name> {
 public:
  common_config_mgr_t();

  // Ignores the agent's configuration; throws when the common ini file cannot be read or parsed.
  void configure(const config_t& config) override;
  const config_t& config() const;

 private:
  boost::shared_ptr<conf_mgr_impl_t> impl_;
};

common_config_mgr_t* create_common_config_mgr(agent_t* agent);
