/*
 * Checks how the agent judges its own start: status_pair turns a connector status into a state and
 * a substate, and start_answer weighs the facts of a start into wait, ready or failed. Both are
 * plain calls fed from tables here. The last tests ask a whole monitor, made for a fake agent,
 * through status() and check_started() after init(). What is logged on the way is read from a
 * capture logger that stands in the global logger slot during each test.
 */
#include "agent/status_monitor.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_agent.h"
#include "tests/support/capture_logger.h"

namespace {

// SetUp installs a new capture logger for each test, so line counts start from nothing, and
// TearDown empties the global slot again. The capture member is a plain pointer to that logger and
// is meant for use between the two.
class status_monitor_test : public ::testing::Test {
 protected:
  void SetUp() override { capture = install_capture_logger(); }
  void TearDown() override { if_logger_t::Log.replace(nullptr); }

  size_t lines_with(const std::string& text) const {
    size_t count = 0;
    // Compares the whole line, so a longer line that merely contains the text does not count.
    for (const std::string& line : capture->texts()) count += line == text ? 1 : 0;
    return count;
  }

  capture_logger_t* capture = nullptr;
};

// Several statuses share a pair: 0, 1 and 4 all give 3 and 1. The unknown numbers 14 and 200 give
// 4 and 1024, and each leaves a line in the log.
TEST_F(status_monitor_test, status_pair_of_every_connector_status) {
  const struct {
    uint32_t status;
    uint32_t state;
    uint32_t substate;
  } cases[] = {{0, 3, 1}, {1, 3, 1}, {2, 3, 6},  {3, 3, 0},  {4, 3, 1},  {5, 4, 2},    {6, 4, 3},
               {7, 4, 8}, {9, 4, 5}, {10, 4, 7}, {12, 4, 9}, {13, 4, 10}, {14, 4, 1024}, {200, 4, 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::pair<uint32_t, uint32_t> pair = status_pair(c.status);
    EXPECT_EQ(c.state, pair.first);
    EXPECT_EQ(c.substate, pair.second);
  }
  EXPECT_EQ(1u, lines_with("Unknown connector status: 200"));
  EXPECT_EQ(1u, lines_with("Unknown connector status: 14"));
  EXPECT_EQ(2u, capture->texts().size()) << "only the unknown statuses are logged";
}

// The answers are 0 for not yet, 1 for ready and 2 for failed. Status 12 shows how the facts
// combine: it waits at first, fails once the first attempt has failed, and at the time-out fails
// with the missing data reported.
TEST_F(status_monitor_test, start_answer_of_each_case) {
  const int daemon = 0;
  const int check_only = 2;
  struct case_t {
    const char* name;
    start_facts_t facts;
    int answer;
    bool report_missing;
  };
  // The arguments stand in the order of the assignments below. Most are bools, so two of them
  // swapped in a row of the table would still compile.
  auto facts = [](bool enterprise, bool scanner, int mode, bool bases, bool complete, uint32_t status,
                  bool first_failed, bool timed_out) {
    start_facts_t f;
    f.enterprise = enterprise;
    f.has_scanner_app = scanner;
    f.mode = mode;
    f.bases_checked = bases;
    f.data_complete = complete;
    f.connector_status = status;
    f.first_connect_failed = first_failed;
    f.timed_out = timed_out;
    return f;
  };
  const case_t cases[] = {
      {"standalone is ready whatever the rest says", facts(false, false, daemon, false, false, 4, true, true), 1,
       false},
      {"a declared scanner application makes a daemon ready", facts(true, true, daemon, false, false, 0, false, false),
       1, false},
      {"a declared scanner application does not shortcut check-only",
       facts(true, true, check_only, true, false, 4, false, false), 2, false},
      {"bases not checked yet", facts(true, false, daemon, false, true, 2, false, false), 0, false},
      {"bases not checked at the time-out", facts(true, false, daemon, false, true, 2, false, true), 2, false},
      {"complete data", facts(true, false, daemon, true, true, 4, false, false), 1, false},
      {"connected, waiting for data", facts(true, false, daemon, true, false, 2, false, false), 0, false},
      {"connected, data missing at the time-out", facts(true, false, daemon, true, false, 2, false, true), 2, true},
      {"no attempt finished yet", facts(true, false, daemon, true, false, 0, false, false), 0, false},
      {"expired before the first attempt failed", facts(true, false, daemon, true, false, 12, false, false), 0, false},
      {"expired at the time-out", facts(true, false, daemon, true, false, 12, false, true), 2, true},
      {"expired after the first attempt failed", facts(true, false, daemon, true, false, 12, true, false), 2, false},
      {"newbie waits without a time-out", facts(true, false, daemon, true, false, 3, false, true), 0, false},
      {"connect error in a daemon", facts(true, false, daemon, true, false, 4, false, false), 2, false},
      {"check-only, already logged in", facts(true, false, check_only, true, false, 7, false, false), 1, false},
      {"check-only, newbie", facts(true, false, check_only, true, false, 3, false, false), 1, false},
      {"check-only, bases not checked do not matter", facts(true, false, check_only, false, false, 7, false, false), 1,
       false},
      {"check-only, auth failed", facts(true, false, check_only, true, false, 6, false, false), 2, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected value, so a start_answer that leaves it unset is
    // noticed in both directions.
    bool report_missing = !c.report_missing;
    EXPECT_EQ(c.answer, start_answer(c.facts, report_missing));
    EXPECT_EQ(c.report_missing, report_missing);
  }
  // Counted over the whole table: several rows have timed_out set, yet just one of them may log
  // this line.
  EXPECT_EQ(1u, lines_with("[Status monitor] Timed out while checking bases and engine"));
}

TEST_F(status_monitor_test, standalone_agent_is_ready_at_once_with_status_one_zero) {
  // The second argument makes the fake agent a standalone one; the next test passes true for an
  // enterprise agent.
  fake_agent_t agent(run_mode_t::daemon, false);
  boost::intrusive_ptr<status_monitor_t> monitor(create_status_monitor(&agent));
  monitor->init();
  EXPECT_EQ(std::make_pair(1u, 0u), monitor->status());
  EXPECT_EQ(status_monitor_t::started, monitor->check_started(false));
}

TEST_F(status_monitor_test, enterprise_agent_without_server_data_fails_only_at_the_time_out) {
  fake_agent_t agent(run_mode_t::daemon, true);
  boost::intrusive_ptr<status_monitor_t> monitor(create_status_monitor(&agent));
  monitor->init();
  // This is the pair that status_pair gives for connector status 0.
  EXPECT_EQ(std::make_pair(3u, 1u), monitor->status());
  EXPECT_EQ(status_monitor_t::not_yet, monitor->check_started(false));
  // Nothing but the argument differs from the call before, so it alone turns not_yet into failed.
  EXPECT_EQ(status_monitor_t::failed, monitor->check_started(true));
}

}  // namespace
