/*
 * Checks how a command line is split into arguments and what a log task writes and reports. The
 * splitting tests compare the resulting list, which is appended to, and expect an exception for
 * unfinished text. The log task tests swap the process-wide logger, first for a capturing one and
 * then for a sink that sees lines after the guard has limited them, with the guard's clock moved
 * by hand.
 */
#include "agent/scheduler_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "kern/log_guard.h"
#include "kern/logger.h"
#include "tests/support/capture_logger.h"

namespace {

TEST(split_command_line, splits_at_blanks_and_tabs_and_honours_quotes_and_backslashes) {
  struct case_t {
    const char* what;
    std::string text;
    std::vector<std::string> args;
  };
  // Outside quotes a run of blanks and tabs is one border, and a quoted part joins the text it
  // touches, so x"a b"y'c d'z is a single argument. A pair of empty quotes standing alone adds no
  // argument.
  const case_t cases[] = {
      {"empty text", "", {}},
      {"only blanks", "  \t ", {}},
      {"two blanks", "a  b", {"a", "b"}},
      {"tab", "a\tb", {"a", "b"}},
      {"outer blanks", " a b ", {"a", "b"}},
      {"line feed is a character", "a\nb c", {"a\nb", "c"}},
      {"double-quoted blank", "\"a b\" c", {"a b", "c"}},
      {"quotes join adjacent text", "x\"a b\"y'c d'z", {"xa byc dz"}},
      {"empty double quotes", "a \"\" b", {"a", "b"}},
      {"empty single quotes", "''", {}},
      {"backslash before blank", "a\\ b", {"a b"}},
      {"backslash before letter", "\\a", {"a"}},
      {"escaped quote in double quotes", "\"a\\\"b\"", {"a\"b"}},
      {"escaped letter in double quotes", "\"a\\nb\"", {"anb"}},
      {"backslash kept in single quotes", "'a\\b'", {"a\\b"}},
      {"double quote in single quotes", "'a\"b'", {"a\"b"}},
      {"single quote in double quotes", "\"a'b\"", {"a'b"}},
      {"shell line", "-c 'ls /proc/$$/fd; read x || echo stdin-closed'",
       {"-c", "ls /proc/$$/fd; read x || echo stdin-closed"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    scheduler::split_command_line(c.text, args);
    EXPECT_EQ(c.args, args);
  }
}

TEST(split_command_line, appends_to_what_the_list_holds) {
  std::vector<std::string> args = {"first"};
  scheduler::split_command_line("a b", args);
  EXPECT_EQ((std::vector<std::string>{"first", "a", "b"}), args);
}

TEST(split_command_line, unterminated_quote_or_trailing_backslash_fails) {
  // In the fifth text the backslash escapes the second double quote, so the opening one is never
  // closed.
  for (const char* text : {"'a", "a \"b", "a\\", "\"a\\", "\"a\\\"", "'"}) {
    SCOPED_TRACE(text);
    std::vector<std::string> args;
    try {
      scheduler::split_command_line(text, args);
      // Reached when the call returns normally. An exception of another type passes the handler
      // below and fails the test through the framework.
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("Unterminated quote or backslash in command parameters", e.what());
    }
  }
}

TEST(log_task, logs_one_line_at_info_and_reports_success) {
  capture_logger_t* log = install_capture_logger(12);
  boost::intrusive_ptr<scheduler::log_task_t> task(new scheduler::log_task_t);
  task->name = "note";
  // The percent signs must come out unchanged: the message is data and may not be used as a format
  // string.
  task->message = "50% done %s";
  int calls = 0;
  task->run([&](bool result, const std::string& message) {
    ++calls;
    EXPECT_TRUE(result);
    EXPECT_EQ("", message);
  });
  // The completion has already been called when run returns, so no waiting is needed.
  EXPECT_EQ(1, calls);
  const std::vector<capture_logger_t::line_t> lines = log->lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(4, lines[0].level);
  EXPECT_EQ("[Scheduler] Sheduled log message: 50% done %s", lines[0].text);
}

// Lines as the process-wide logger's sinks get them, after the guard of every line, on a clock the test moves.
class guarded_record_t : public if_logger_t {
 public:
  // Keeps a reference, so the list must outlive the time this sink is installed.
  explicit guarded_record_t(std::vector<std::string>& lines) : lines_(lines) {}
  size_t write(const char* text) override {
    lines_.push_back(text);
    return strlen(text);
  }

 private:
  std::vector<std::string>& lines_;
};

// The guard takes a plain function as its clock, which can capture nothing, so the time lives at
// namespace level. It is counted in nanoseconds.
std::atomic<int64_t> guard_now{1};
int64_t guard_clock() { return guard_now.load(); }

boost::intrusive_ptr<scheduler::log_task_t> log_job(const std::string& name, const std::string& message) {
  boost::intrusive_ptr<scheduler::log_task_t> task(new scheduler::log_task_t);
  task->name = name;
  task->message = message;
  return task;
}

// Each job's lines have their budget: a job that logs without pause leaves another job's line, and the line that
// counts what it lost names it.
TEST(log_task, a_noisy_jobs_messages_leave_another_jobs_line_and_are_counted_by_name) {
  log_guard_n::set_clock(&guard_clock);
  std::vector<std::string> lines;
  if_logger_t::Log.replace(new guarded_record_t(lines));
  const auto noisy = log_job("noisy", std::string(4000, 'n'));
  const auto quiet = log_job("quiet", "once");
  const auto done = [](bool, const std::string&) {};
  for (int i = 0; i < 1000; ++i) noisy->run(done);
  const size_t noisy_lines = lines.size();
  // Far fewer than the 1000 runs get a line through, since the clock stands still and the budget
  // is not renewed.
  EXPECT_LT(noisy_lines, 300u) << "the message is quoted cut to 1 KiB";
  quiet->run(done);
  ASSERT_EQ(noisy_lines + 1, lines.size());
  EXPECT_NE(std::string::npos, lines.back().find("Sheduled log message: once"));

  // 3600 times 1000 three times over is one hour in nanoseconds, enough to renew the budget.
  guard_now += 3600LL * 1000 * 1000 * 1000;
  noisy->run(done);
  // Three more than before: the quiet job's line, then the line counting the suppressed ones, then
  // the new noisy message.
  ASSERT_EQ(noisy_lines + 3, lines.size());
  EXPECT_NE(std::string::npos, lines[noisy_lines + 1].find("lines of job \"noisy\" were suppressed"))
      << lines[noisy_lines + 1];
  // The sink refers to the local list, so it has to be replaced before that list goes away.
  if_logger_t::Log.replace(nullptr);
  log_guard_n::set_clock(nullptr);
}

}  // namespace
