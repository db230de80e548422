// The real quelt-agent in standalone mode with a statistics server configured.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "agent_harness.h"
#include "tests/peers/http_peer.h"

namespace {

using harness::agent_config_t;
using harness::agent_process_t;
using harness::result_t;
using harness::temp_dir_t;
using std::chrono::seconds;

// Runs the agent against a local HTTP peer that answers every request with an empty 200, and
// judges it by exit status, log and the requests the peer recorded. The fixture prepares a
// standalone configuration in memory only, so each test adjusts it and must write it to
// config_path before starting the agent. One test expects the start to fail; the other starts the
// agent, stops it with SIGTERM and times the stop.
class http_stat_daemon_test : public ::testing::Test {
 protected:
  http_stat_daemon_test()
      : server([](const peers::http_request_t&) { return peers::http_reply(200, "OK", {}, ""); }),
        config(dir, false),
        config_path(dir / "agent.conf") {
    config.set("StandaloneMode", "StatisticsServer", "http://" + server.address() + "/stat");
    config.set("StandaloneMode", "UUID", "abc");
  }

  std::string log() const { return harness::read_file(dir / "agent.log"); }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "agent log:\n%s\n", log().c_str());
  }

  // dir must stay declared before config and config_path, since both are built from it and members
  // are initialised in declaration order.
  peers::http_peer_t server;
  temp_dir_t dir;
  agent_config_t config;
  std::string config_path;
};

TEST_F(http_stat_daemon_test, unparsable_statistics_server_fails_the_start) {
  config.set("StandaloneMode", "StatisticsServer", "ftp://127.0.0.1/stat");
  config.write(config_path);
  const result_t daemon = harness::run_agent({"-c", config_path});
  EXPECT_EQ(1, daemon.exit_status);
  EXPECT_EQ(1u, harness::lines_with(log(),
                                    "[Agent] Failed to start subsystem HTTP stat manager: cannot parse url "
                                    "\"ftp://127.0.0.1/stat\" at parameter \"StandaloneMode/StatisticsServer\"")
                    .size());

  // The log lines are counted before this second run, so the exact count of one covers the plain
  // start alone.
  const result_t checked = harness::run_agent({"-C", "-c", config_path});
  EXPECT_EQ(1, checked.exit_status);
  EXPECT_EQ(std::string::npos, checked.out.find("Options OK")) << checked.out;
}

// The period's wait is armed at start; a stop must not wait for it.
TEST_F(http_stat_daemon_test, short_period_warns_and_an_idle_agent_stops_at_once_without_posting) {
  config.set("StandaloneMode", "StatisticsUpdatePeriod", "4");
  config.write(config_path);
  agent_process_t agent({"-c", config_path});
  ASSERT_TRUE(agent_process_t::wait_until([&] { return agent.out() == " "; }, seconds(20))) << "no start report";
  EXPECT_EQ(1u, harness::lines_with(log(), "WARN in " + config_path +
                                               " at parameter \"StandaloneMode/StatisticsUpdatePeriod\": Value \"4\" "
                                               "out of range. Default value (10) used.")
                    .size());

  const auto stopping = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait_exit(seconds(20))) << "agent did not end";
  EXPECT_EQ(0, agent.exit_status());
  // wait_exit allows 20 s, more than this bound, so a stop that took 12 s would pass there and
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, seconds(10));
  EXPECT_EQ(1u, harness::lines_with(log(), "[Agent] Stopping subsystem: HTTP stat manager").size());
  // The peer belongs to the fixture and outlives the agent, so this covers the whole run,
  // including the stop.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
