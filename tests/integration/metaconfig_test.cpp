// The standalone daemon reads the metaconfiguration directory and the components' own files at start and at SIGHUP.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "agent_harness.h"

namespace {

using harness::agent_process_t;
using std::chrono::seconds;

// Checks how the agent takes in application descriptions from a directory, at start and again at
// SIGHUP, by reading its log. The fixture writes the configuration and creates the amc and etc
// directories; tests fill them with files before the start or before the signal. Since the log
// accumulates over a run, exact counts after a reload include the lines from the start, and they
// are taken only after log_has has seen the reload progress.
class metaconfig_test : public ::testing::Test {
 protected:
  metaconfig_test() : config(dir, false), config_path(dir / "agent.conf") {
    config.write(config_path);
    mkdir((dir / "amc").c_str(), 0755);
    mkdir((dir / "etc").c_str(), 0755);
  }

  // For example, ("daemon", 7, "etc/daemon.conf") gives application daemon with id 7, a conffile
  // path under the temporary directory and daemon as its one component.
  std::string amc_file(const std::string& app, int id, const std::string& conf) const {
    return "application " + app + " id " + std::to_string(id) + " conffile " + (dir / conf) +
           " components " + app + " Main endcomponents endapplication\n";
  }

  std::string log() const { return harness::read_file(dir / "agent.log"); }

  size_t count(const std::string& text) const { return harness::lines_with(log(), text).size(); }

  // Polls for up to 20 s and accepts more lines than asked for, so exact numbers need a separate
  // check with count.
  bool log_has(const std::string& text, size_t times = 1) const {
    return agent_process_t::wait_until([&] { return count(text) >= times; }, seconds(20));
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "agent log:\n%s\n", log().c_str());
  }

  harness::temp_dir_t dir;
  harness::agent_config_t config;
  std::string config_path;
};

TEST_F(metaconfig_test, loads_the_directory_at_start_and_again_at_sighup) {
  harness::write_file(dir / "amc/suite.amc", amc_file("daemon", 7, "etc/daemon.conf"));
  const std::string daemon_conf = dir / "etc/daemon.conf";
  agent_process_t agent({"-c", config_path});
  ASSERT_TRUE(agent_process_t::wait_until([&] { return agent.out() == " "; }, seconds(20))) << "no start report";

  EXPECT_EQ(1u, count("[Metaconfig data] Will search amc_files in " + (dir / "amc")));
  EXPECT_EQ(1u, count("[Metaconfig data] parsing metaconfig file \"" + (dir / "amc/suite.amc") + "\""));
  // etc/daemon.conf does not exist yet: the agent has started all the same and only logs that it
  // sets no configs for 7/daemon.
  EXPECT_EQ(1u, count("[Config file reader] Cannot read config file " + daemon_conf + ": No such file: " + daemon_conf));
  EXPECT_EQ(1u, count("[Config file reader] Will not set configs for 7/daemon,  as a result of failure reading "
                      "config file " + daemon_conf));

  // Both files are in place before the signal, so one reload sees daemon.conf readable and the new
  // spool.conf missing.
  harness::write_file(daemon_conf, "[Main]\nLevel = 1\n");
  harness::write_file(dir / "amc/second.amc", amc_file("spool", 8, "etc/spool.conf"));
  agent.signal(SIGHUP);
  ASSERT_TRUE(log_has("[Metaconfig data] parsing metaconfig file \"" + (dir / "amc/second.amc") + "\""));
  ASSERT_TRUE(log_has("Reconfiguring subsystem: Server"));
  // Two is one parse at start plus one at reload, while the daemon.conf failure stays at one
  // because the reload found the file.
  EXPECT_EQ(2u, count("[Metaconfig data] parsing metaconfig file \"" + (dir / "amc/suite.amc") + "\""));
  EXPECT_EQ(1u, count("[Config file reader] Cannot read config file " + daemon_conf));
  EXPECT_EQ(1u, count("[Config file reader] Cannot read config file " + (dir / "etc/spool.conf")));

  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait_exit(seconds(20)));
  EXPECT_EQ(0, agent.exit_status());
}

TEST_F(metaconfig_test, broken_metaconfiguration_at_sighup_keeps_the_agent_running_on_the_old_tables) {
  harness::write_file(dir / "amc/suite.amc", amc_file("daemon", 7, "etc/daemon.conf"));
  agent_process_t agent({"-c", config_path});
  ASSERT_TRUE(agent_process_t::wait_until([&] { return agent.out() == " "; }, seconds(20))) << "no start report";

  harness::write_file(dir / "amc/broken.amc", "application broken id\n");
  agent.signal(SIGHUP);
  ASSERT_TRUE(log_has("[Metaconfig data] Reload failed, the previous tables stay in force: Not the whole file was "
                      "parsed"));
  // This line shows that the reload went on past the metaconfiguration failure; checking for
  // absent messages before it appeared could pass too early.
  ASSERT_TRUE(log_has("Reconfiguring subsystem: Server"));
  EXPECT_EQ(0u, count("[Agent] Will terminate."));
  EXPECT_EQ(0u, count("[Agent] Error while applying new configuration"));
  EXPECT_TRUE(agent.running());

  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait_exit(seconds(20)));
  EXPECT_EQ(0, agent.exit_status());
}

TEST_F(metaconfig_test, broken_metaconfiguration_fails_the_start) {
  // The id is 2^32, one more than an unsigned 32-bit number can hold, and must be refused, not
  // wrapped to 0.
  harness::write_file(dir / "amc/suite.amc", "application daemon id 4294967296 components d s endcomponents endapplication\n");
  const harness::result_t result = harness::run_agent({"-c", config_path});
  EXPECT_EQ(1, result.exit_status);
  EXPECT_EQ(1u, count("[Metaconfig data] Parse error: Expected <Application number>"));
  EXPECT_EQ(1u, count("[Agent] Failed to start subsystem Metaconfig data: Not the whole file was parsed"));
}
}  // namespace
