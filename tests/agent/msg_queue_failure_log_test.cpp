#include "agent/msg_queue_failure_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/capture_logger.h"

namespace {

using clock_type = msg_queue_failure_log_t::clock_t;
using std::chrono::seconds;

const std::string full = "Failed to write file /c/stat-queue: No space left on device";
const std::string first_line = "[Msg queue] Failed to store message queues to cache: " + full;

std::string still_line(int failures, int refused) {
  return "[Msg queue] Still failing to store message queues to cache (" + std::to_string(failures) +
         " more failures, " + std::to_string(refused) + " reports refused since the last line): " + full;
}

std::string again_line(int refused) {
  return "[Msg queue] Message queues are stored to cache again; " + std::to_string(refused) +
         " reports were refused meanwhile";
}

class msg_queue_failure_log_test : public ::testing::Test {
 protected:
  void SetUp() override { log_ = install_capture_logger(); }
  void TearDown() override { if_logger_t::Log.replace(nullptr); }

  // A write at second t of the test that refuses one report and fails.
  void refuse_at(int t) {
    failures_.refused(1);
    failures_.failed(full, at(t));
  }
  static clock_type::time_point at(int t) { return clock_type::time_point() + seconds(1000 + t); }
  std::vector<std::string> lines() const { return log_->texts(); }

  msg_queue_failure_log_t failures_{seconds(60)};
  const capture_logger_t* log_ = nullptr;
};

// A disk full for a while: the first failure at once with its cause, then one line a minute with what was counted
// since the line before, and one when writes work again with every report refused meanwhile.
TEST_F(msg_queue_failure_log_test, an_outage_is_told_at_once_then_once_a_minute_and_at_its_end) {
  for (int t = 0; t < 60; ++t) refuse_at(t);
  EXPECT_EQ(std::vector<std::string>{first_line}, lines());
  failures_.failed(full, at(60));
  refuse_at(61);
  EXPECT_FALSE(failures_.stored(at(62)));
  EXPECT_FALSE(failures_.stored(at(63)));
  EXPECT_EQ((std::vector<std::string>{first_line, still_line(60, 59), again_line(61)}), lines());
}

// A disk that stays nearly full fails and works by turns, every second here: still two lines a minute, and the
// counts of the turns in between reach the lines.
TEST_F(msg_queue_failure_log_test, writes_that_fail_and_work_by_turns_give_two_lines_a_minute) {
  int waiting = 0;
  for (int t = 0; t < 150; t += 2) {
    refuse_at(t);
    waiting += failures_.stored(at(t + 1)) ? 1 : 0;
  }
  EXPECT_EQ((std::vector<std::string>{first_line, again_line(1), still_line(30, 30), again_line(30), still_line(30, 30),
                                      again_line(30)}),
            lines());
  EXPECT_EQ(75 - 3, waiting) << "a success whose line was not logged must be flushed later";
}

// The last success of a run of turns logs nothing at once: its line waits until a minute after the last such
// line, and comes then unless a write failed meanwhile.
TEST_F(msg_queue_failure_log_test, a_line_that_waits_is_flushed_when_due_and_dropped_by_a_failure) {
  refuse_at(0);
  EXPECT_FALSE(failures_.stored(at(1)));
  refuse_at(2);
  ASSERT_TRUE(failures_.stored(at(3)));
  EXPECT_EQ(at(61), failures_.recovery_due());
  EXPECT_TRUE(failures_.flush(at(30))) << "flushed before it was due";
  EXPECT_FALSE(failures_.flush(at(61)));
  EXPECT_EQ((std::vector<std::string>{first_line, again_line(1), again_line(1)}), lines());

  refuse_at(70);
  ASSERT_TRUE(failures_.stored(at(71)));
  refuse_at(72);
  EXPECT_FALSE(failures_.flush(at(121))) << "a failure came after the success";
  EXPECT_EQ((std::vector<std::string>{first_line, again_line(1), again_line(1), first_line}), lines());
}

}  // namespace
