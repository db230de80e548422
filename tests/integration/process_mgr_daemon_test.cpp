// The process manager inside the real quelt-agent: an enterprise daemon starts its launcher thread once, keeps it
// across a reload and ends it at stop.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_harness.h"

namespace {

using harness::agent_config_t;
using harness::agent_process_t;
using harness::temp_dir_t;
using std::chrono::seconds;

// Follows one enterprise agent through start, SIGHUP and SIGTERM, using the launcher's exit
// message in the log as evidence of its lifetime. No such message may exist once the reload has
// reached the server, and exactly one must exist after the agent has ended. Each signal is sent
// only after the log shows the previous stage.
TEST(process_mgr_daemon_test, enterprise_daemon_keeps_one_launcher_across_a_reload_and_ends_it_at_stop) {
  harness::ensure_common_ini();
  temp_dir_t dir;
  agent_config_t config(dir, true);
  config.write(dir / "agent.conf");
  agent_process_t agent({"-c", dir / "agent.conf"});
  const auto log = [&dir] { return harness::read_file(dir / "agent.log"); };
  const auto logged = [&log](const std::string& text) {
    return agent_process_t::wait_until([&] { return !harness::lines_with(log(), text).empty(); }, seconds(20));
  };
  ASSERT_TRUE(logged("[Agent] Starting subsystem: Server")) << log();
  agent.signal(SIGHUP);
  ASSERT_TRUE(logged("Reconfiguring subsystem: Server")) << log();
  const std::string exited = "[Process mgr] Process launcher thread exited.";
  EXPECT_TRUE(harness::lines_with(log(), exited).empty()) << "the reload replaced the launcher:\n" << log();
  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait_exit(seconds(20))) << log();
  EXPECT_EQ(0, agent.exit_status());
  const std::vector<std::string> lines = harness::lines_with(log(), exited);
  ASSERT_EQ(1u, lines.size()) << log();
  // The agent.launcher tag ties the message to the launcher's own thread.
  EXPECT_NE(std::string::npos, lines[0].find(" agent.launcher DEBUG " + exited)) << lines[0];
  const std::string text = log();
  // Offsets in the log stand for order; a missing stop line would give npos, the largest value,
  // and fail the comparison.
  EXPECT_LT(text.find("[Agent] Stopping subsystem: Process manager"), text.find(exited));
}

}  // namespace
