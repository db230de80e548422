#include "agent/scheduler_tasks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/capture_logger.h"

namespace {

TEST(split_command_line, splits_at_blanks_and_tabs_and_honours_quotes_and_backslashes) {
  struct case_t {
    const char* what;
    std::string text;
    std::vector<std::string> args;
  };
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
  for (const char* text : {"'a", "a \"b", "a\\", "\"a\\", "\"a\\\"", "'"}) {
    SCOPED_TRACE(text);
    std::vector<std::string> args;
    try {
      scheduler::split_command_line(text, args);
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
  task->message = "50% done %s";
  int calls = 0;
  task->run([&](bool result, const std::string& message) {
    ++calls;
    EXPECT_TRUE(result);
    EXPECT_EQ("", message);
  });
  EXPECT_EQ(1, calls);
  const std::vector<capture_logger_t::line_t> lines = log->lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(4, lines[0].level);
  EXPECT_EQ("[Scheduler] Sheduled log message: 50% done %s", lines[0].text);
}

}  // namespace
