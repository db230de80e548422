#include "kern/report.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/capture_logger.h"

namespace {

struct printed_t {
  std::string text;
  std::string file;
  int line;
  int level;
};

std::vector<printed_t> printed;

void recording_printer(void* context, const char* text, const char* file, int line) {
  printed.push_back({text, file ? file : "(null)", line, static_cast<int>(reinterpret_cast<intptr_t>(context))});
}

// Turns catch-point recording on for one test.
class backtrace_on_t {
 public:
  backtrace_on_t() { _d_exception_t::backtrace_enabled = true; }
  ~backtrace_on_t() { _d_exception_t::backtrace_enabled = false; }
};

class report_test : public ::testing::Test {
 protected:
  void SetUp() override {
    printed.clear();
    capture = install_capture_logger(12);
  }
  capture_logger_t* capture = nullptr;
};

TEST_F(report_test, pretty_print_cuts_the_text_into_lines_at_each_because_of) {
  struct case_t {
    const char* name;
    const char* format;
    const char* argument;
    std::vector<std::string> lines;
  };
  const case_t cases[] = {
      {"format and argument", "A because of %s", "B because of C", {"A because of ", "  B because of ", "  C"}},
      {"format only, taken literally", "load %s failed", nullptr, {"load %s failed"}},
      {"argument only", nullptr, "X because of Y", {"X because of ", "  Y"}},
      {"trailing separator", "tail because of ", nullptr, {"tail because of ", "  "}},
      {"neither", nullptr, nullptr, {"BUG! pretty_print_exception() without any message"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    capture = install_capture_logger(12);
    pretty_print_exception(3, c.format, c.argument, nullptr);
    EXPECT_EQ(c.lines, capture->texts());
    for (const capture_logger_t::line_t& line : capture->lines()) EXPECT_EQ(3, line.level);
  }
}

TEST_F(report_test, pretty_print_without_texts_names_the_shells_error) {
  try {
    KERN_RAISE(io_error_exception, "cannot open \"%s\"", "/x");
  } catch (const d_exception_t_shell_t& e) {
    pretty_print_exception(1, nullptr, nullptr, &e);
  }
  EXPECT_EQ(std::vector<std::string>{"General error \"cannot open \"/x\"\" detected"}, capture->texts());
}

TEST_F(report_test, pretty_print_logs_nothing_at_a_disabled_level_or_without_a_logger) {
  capture = install_capture_logger(4);
  pretty_print_exception(5, "hidden", nullptr, nullptr);
  EXPECT_TRUE(capture->texts().empty());
  if_logger_t::Log.replace(nullptr);
  pretty_print_exception(1, "nowhere", nullptr, nullptr);
}

TEST_F(report_test, default_printer_adds_the_place_when_there_is_one) {
  struct case_t {
    const char* file;
    int line;
    std::string expected;
  };
  const case_t cases[] = {
      {nullptr, 0, "text"},
      {nullptr, 7, "text @ UNKNOWN:7"},
      {"file.cpp", 12, "text @ file.cpp:12"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.expected);
    capture = install_capture_logger(12);
    default_print_exception(level_context(2), "text", c.file, c.line);
    ASSERT_EQ(1u, capture->lines().size());
    EXPECT_EQ(c.expected, capture->lines()[0].text);
    EXPECT_EQ(2, capture->lines()[0].level);
  }
  capture = install_capture_logger(1);
  default_print_exception(level_context(2), "disabled", nullptr, 0);
  EXPECT_TRUE(capture->texts().empty());
}

TEST_F(report_test, exception_chain_prints_each_error_with_its_own_place_and_more_indent) {
  int inner_line = 0, outer_line = 0;
  try {
    try {
      inner_line = __LINE__ + 1;
      KERN_RAISE(io_error_exception, "inner");
    } catch (d_exception_t_shell_t& e) {
      outer_line = __LINE__ + 1;
      KERN_RAISE_CAUSE(BUG_exception, e.release(), "outer");
    }
  } catch (const d_exception_t_shell_t& e) {
    print_exception_chain(e.object(), level_context(1), recording_printer, 2);
  }
  ASSERT_EQ(2u, printed.size());
  EXPECT_EQ("  BUG_exception: outer", printed[0].text);
  EXPECT_EQ("report_test.cpp", printed[0].file);
  EXPECT_EQ(outer_line, printed[0].line);
  EXPECT_EQ("   io_error_exception: inner", printed[1].text);
  EXPECT_EQ(inner_line, printed[1].line);
  EXPECT_EQ(1, printed[1].level);
}

TEST_F(report_test, catch_points_print_only_while_backtraces_are_on) {
  callstack_t* nowhere = nullptr;
  print_current_catch_point(level_context(4), recording_printer, 0);
  print_catch_points(nowhere, level_context(4), recording_printer, 0);
  EXPECT_TRUE(printed.empty());

  backtrace_on_t on;
  {
    callstack_t frame("unit.cpp", 42, nullptr);
    print_catch_points(&frame, level_context(4), recording_printer, 3);
    print_current_catch_point(level_context(4), recording_printer, 0);
  }
  print_current_catch_point(level_context(4), recording_printer, 0);
  ASSERT_EQ(4u, printed.size());
  EXPECT_EQ("   at (unnamed)", printed[0].text);
  EXPECT_EQ("unit.cpp", printed[0].file);
  EXPECT_EQ(42, printed[0].line);
  EXPECT_EQ("Last message cought at following point", printed[1].text);
  EXPECT_EQ("(null)", printed[1].file);
  EXPECT_EQ("  at (unnamed)", printed[2].text);
  EXPECT_EQ("Last message cought with no stack information", printed[3].text);
}

TEST_F(report_test, with_backtraces_on_pretty_print_adds_the_chain_at_info_level) {
  backtrace_on_t on;
  try {
    KERN_RAISE(BUG_exception, "broken");
  } catch (const d_exception_t_shell_t& e) {
    pretty_print_exception(1, "failed because of %s", e.what(), &e);
  }
  const std::vector<capture_logger_t::line_t> lines = capture->lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ("failed because of ", lines[0].text);
  EXPECT_EQ("  broken", lines[1].text);
  EXPECT_EQ(4, lines[2].level);
  EXPECT_EQ(0u, lines[2].text.find("BUG_exception: broken @ report_test.cpp:")) << lines[2].text;
}

TEST_F(report_test, catch_ladder_names_the_error_of_each_kind) {
  struct case_t {
    const char* name;
    void (*raise)();
    std::string error;
  };
  const case_t cases[] = {
      {"library error", [] { KERN_RAISE(io_error_exception, "cannot read \"%s\"", "f"); }, "cannot read \"f\""},
      {"allocation", [] { throw std::bad_alloc(); }, "no enough memory"},
      {"standard", [] { throw std::runtime_error("runtime"); }, "runtime"},
      {"anything else", [] { throw 42; }, "general error"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    capture = install_capture_logger(12);
    try {
      c.raise();
    } catch (...) {
      report_caught_exception(1, "[Client] completion callback failed because of %s");
    }
    EXPECT_EQ((std::vector<std::string>{"[Client] completion callback failed because of ", "  " + c.error}),
              capture->texts());
  }
}

TEST_F(report_test, catch_ladder_with_a_text_builder_gives_the_same_lines) {
  const std::string name = "100%";
  try {
    throw std::runtime_error("gone");
  } catch (...) {
    report_caught_exception(12, [&](const char* error) {
      return str_format("%s: Removing self failed because of %s", name.c_str(), error);
    });
  }
  ASSERT_EQ(2u, capture->lines().size());
  EXPECT_EQ("100%: Removing self failed because of ", capture->lines()[0].text);
  EXPECT_EQ("  gone", capture->lines()[1].text);
  EXPECT_EQ(12, capture->lines()[1].level);
}

TEST_F(report_test, catch_ladder_rethrows_unknown_errors_when_told_to) {
  _d_exception_t::no_catch_all = true;
  bool rethrown = false;
  try {
    try {
      throw 7;
    } catch (...) {
      report_caught_exception(1, "site %s");
    }
  } catch (int value) {
    rethrown = value == 7;
  }
  _d_exception_t::no_catch_all = false;
  EXPECT_TRUE(rethrown);
  EXPECT_TRUE(capture->texts().empty());
}

}  // namespace
