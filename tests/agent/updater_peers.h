#pragma once

// What the updater and the bases manager find around them in the agent, for their unit tests: a held common
// configuration filled in place, and a metaconfiguration that declares an application with a scanning engine.

#include <sys/stat.h>

#include <boost/intrusive_ptr.hpp>

#include "agent/amc_data.h"
#include "agent/config.h"
#include "agent/config_mgr.h"
#include "fake_agent.h"
#include "tests/support/temp_dir.h"

namespace updater_peers_n {

// The holder reads the compiled path's file when configured; these tests never configure it and fill the held
// configuration instead, so that no test shares that file.
class common_config_t {
 public:
  common_config_t() : mgr(create_common_config_mgr(nullptr)) {}
  void set(const std::string& key, const std::string& value) {
    const_cast<config_t&>(mgr->config()).set_param(key, "test", value);
  }
  boost::intrusive_ptr<common_config_mgr_t> mgr;
};

// Application 7 carries a scanning engine.
class engine_amc_t {
 public:
  explicit engine_amc_t(fake_agent_t& agent, bool with_engine = true) : amc(create_amc_data(&agent)) {
    dir.write("suite.amc", with_engine ? "application daemon id 7 components daemon Daemon endcomponents endapplication\n"
                                       : "application scanner id 3 components scanner Scan endcomponents endapplication\n");
    config_t config;
    config.set_param("Agent/MetaConfigDir", "test", dir.path());
    amc->configure(config);
    agent.attach<amc_data_t>(amc.get());
  }
  test_support_n::temp_dir_t dir;
  boost::intrusive_ptr<amc_data_t> amc;
};

}  // namespace updater_peers_n
