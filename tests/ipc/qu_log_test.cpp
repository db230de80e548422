/*
 * Checks the logger from the outside: the shape of its lines, level filtering, settings, error
 * helpers and the guard that escapes and limits what is written. Tests on the fixture write
 * through the library's shared logger and read the captured file back, while most of the others
 * use a logger that keeps its syslog lines in memory. The context stack, the output target and the
 * local hook are shared beyond a single logger object, so a test that changes one can affect the
 * next unless it is put back.
 */
#include "ipc/qu_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kern/log_guard.h"
#include "tests/ipc/ipc_log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// A logger whose syslog lines go to the test instead of the system log.
class sink_log_t : public LogClass {
 public:
  using LogClass::LogClass;
  struct sent_t {
    int priority;
    std::string line;
  };
  // Holds the lines in the order they reached Syslog, after the guard has escaped and cut them. No
  // lock covers it, so a sink logger is for use from one thread.
  std::vector<sent_t> sent;

 protected:
  void Syslog(int priority, const std::string& line) override { sent.push_back({priority, line}); }
};

// A file that cannot be opened reads as empty text, so a missing log shows up as a failed
// expectation and not as an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string CtimeNow() {
  const time_t now = time(nullptr);
  char buffer[32] = {0};
  ctime_r(&now, buffer);
  std::string text(buffer);
  // ctime_r ends its text with a newline. Turning it into a space gives the date exactly as it
  // stands before the thread prefix in a log line.
  text.back() = ' ';
  return text;
}

// Must be called on the thread that wrote the line, since the number is that of the calling
// thread.
std::string ThreadPrefix() { return "[" + std::to_string(static_cast<unsigned long>(pthread_self())) + "] "; }

// Expects text to be head + tail where head is the ctime text of a moment between before and after.
void ExpectTimed(const std::string& before, const std::string& after, const std::string& tail,
                 const std::string& text) {
  // The date has a resolution of one second, so a line written while the second changes may carry
  // either text. Two candidates are enough as long as the writes between them cross at most one
  // such change.
  EXPECT_TRUE(text == before + tail || text == after + tail) << text;
}

class qu_log_file : public ::testing::Test {
 protected:
  // Empties the context stack even when a test stopped early at a failed assertion, so that its
  // contexts do not turn up in the lines of the next test.
  void TearDown() override {
    while (!QuNDC::IsEmpty()) QuNDC::Pop();
  }
  ipc_log_capture_t capture_;
};

TEST_F(qu_log_file, line_is_time_thread_name_label_context_and_text) {
  QuNDC::Push("outer");
  QuNDC::Push("session 7");
  const std::string before = CtimeNow();
  quelt::ipc::GetLog().Write(LogClass::kDebug, "hello");
  quelt::ipc::GetLog().Write(LogClass::kError, "no context?");
  const std::string after = CtimeNow();
  std::istringstream lines(ReadFile(capture_.path()));
  std::string first;
  std::string second;
  std::getline(lines, first);
  std::getline(lines, second);
  // Just the innermost context is printed: "session 7" appears and "outer", pushed before it, does
  // not.
  ExpectTimed(before, after, ThreadPrefix() + "ipc DEBUG session 7 hello", first);
  ExpectTimed(before, after, ThreadPrefix() + "ipc ERROR session 7 no context?", second);
  // Writing reads the stack without popping it, so both contexts are still there after two lines.
  EXPECT_EQ(2u, QuNDC::GetDepth());
  QuNDC::Pop();
  QuNDC::Pop();
  QuNDC::Pop();  // on an empty stack: nothing
  EXPECT_TRUE(QuNDC::IsEmpty());
}

TEST_F(qu_log_file, console_flag_copies_each_line_to_standard_error) {
  const std::string err_path = capture_.dir() / "stderr";
  // Text buffered earlier must go out to the real standard error before descriptor 2 is pointed at
  // the file, or it would land in the file and break the exact comparison below.
  fflush(stderr);
  const int saved = dup(2);
  const int file = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 2);
  close(file);
  quelt::ipc::GetLog().SetConsole(true);
  const std::string before = CtimeNow();
  quelt::ipc::GetLog().Write(LogClass::kInfo, "both");
  const std::string after = CtimeNow();
  // The logger is shared with the other tests, so the copying is switched off again before
  // descriptor 2 goes back.
  quelt::ipc::GetLog().SetConsole(false);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // Compares the whole file, so a second copy of the line or a missing newline fails too.
  ExpectTimed(before, after, ThreadPrefix() + "ipc INFO both\n", ReadFile(err_path));
  EXPECT_TRUE(capture_.has("INFO both"));
}

TEST_F(qu_log_file, configuring_another_logger_redirects_all_of_them) {
  const std::string second = capture_.dir() / "second.log";
  LogClass other("other");
  // The target belongs to all loggers together: this call on "other" moves the output of the "ipc"
  // logger, which keeps its own name in the line.
  other.Configure(second, "info", "daemon", false, false, "");
  quelt::ipc::GetLog().Write(LogClass::kWarn, "moved");
  EXPECT_NE(std::string::npos, ReadFile(second).find("ipc WARN moved"));
  EXPECT_FALSE(capture_.has("WARN moved"));
}

TEST_F(qu_log_file, settings_change_while_other_threads_log_and_lines_never_interleave) {
  LogClass& log = quelt::ipc::GetLog();
  std::atomic<bool> stop(false);
  std::atomic<int> written(0);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log, &stop, &written, t] {
      // At the debug level, which the guard of every line leaves unlimited: the writers write as fast as they can
      // from one call site, more than the guard's budget of a site.
      for (int i = 0; !stop; ++i) {
        // Write itself does not filter by level, so the writer asks first. While the level is info
        // it spins here without counting a line.
        if (!log.IsDebug()) continue;
        log.Write(LogClass::kDebug, "writer " + std::to_string(t) + " line " + std::to_string(i));
        ++written;
      }
    });
  }
  // Under load the writers may start late: the settings keep changing until they have written a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Makes at least 200 changes, then goes on until 400 lines are written or 20 seconds have
  // passed, so a machine where the writers hardly run ends the loop instead of hanging it.
  for (int i = 0; i < 200 || (written < 400 && std::chrono::steady_clock::now() < deadline); ++i) {
    log.SetLevel(i % 2 == 0 ? LogClass::kInfo : LogClass::kDebug);
    // The path stays the same through all the changes, so every round's lines are looked for in
    // one file.
    log.Configure(capture_.path(), i % 2 == 0 ? "info" : "debug", i % 2 == 0 ? "Local3" : "Mail", false, false, "");
  }
  stop = true;
  // All writers must have ended before the file is read, and before the locals they hold by
  // reference go away.
  for (std::thread& writer : writers) writer.join();
  size_t lines = 0;
  for (const std::string& line : capture_.lines()) {
    ++lines;
    // The captured lines are expected to start at the level name. A piece of a line split by
    // another writer would start with something else.
    EXPECT_EQ(0u, line.find("DEBUG writer ")) << line;
  }
  // Without this the loop above would pass on an empty file.
  EXPECT_GT(lines, 0u);
}

bool HasRawControl(const std::string& line) {
  return std::any_of(line.begin(), line.end(), [](char c) {
    // The cast matters where char is signed: byte 0xD0 would be -48 there, less than 0x20, and
    // ordinary non-ASCII text would count as control characters.
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F;
  });
}

// Combines a terminal escape sequence, a line break followed by what looks like the start of
// another log line, a DEL byte, and enough padding to go past the longest line allowed.
const std::string kHostile = "x\x1b[2J\r\n2099-Jan-01 00:00:00 [1] forged\x7f" + std::string(10000, 'A');

TEST_F(qu_log_file, a_hostile_text_is_one_escaped_line_within_the_cut) {
  quelt::ipc::GetLog().Write(LogClass::kError, kHostile);
  const std::string text = ReadFile(capture_.path());
  // The one newline is the line's own end. Stopping here on failure also keeps size() - 1 below
  // from wrapping around on an empty text.
  ASSERT_EQ(1, std::count(text.begin(), text.end(), '\n')) << text;
  EXPECT_FALSE(HasRawControl(text.substr(0, text.size() - 1)));
  EXPECT_LE(text.size(), log_guard_n::max_line);
  EXPECT_NE(std::string::npos, text.find("ERROR x\\x1b[2J\\x0d\\x0a2099-Jan-01 00:00:00 [1] forged\\x7fAAA"));
  EXPECT_NE(std::string::npos, text.find("... [line cut from "));
}

// Writes for its callers, as the library's files' own Log helpers do.
void WriteForCaller(LogClass& log, const std::string& text, log_guard_n::site_t place = log_guard_n::here()) {
  // The default argument is evaluated where this helper is called, so place names the caller.
  // Leaving it out of the call to Write would charge all callers to this one line.
  log.Write(LogClass::kError, text, place);
}
// Kept out of line so that this call and the one in OtherCaller stay in two separate functions.
__attribute__((noinline)) void FloodingCaller(LogClass& log) { WriteForCaller(log, kHostile); }
__attribute__((noinline)) void OtherCaller(LogClass& log) { WriteForCaller(log, "the other caller's line"); }

TEST(qu_log, each_call_site_of_write_has_its_own_budget_a_helpers_callers_included) {
  struct case_t {
    const char* name;
    std::function<void(LogClass&)> flood;
    std::function<void(LogClass&)> other;
  };
  const case_t cases[] = {
      {"two calls of Write", [](LogClass& log) { log.Write(LogClass::kError, kHostile); },
       [](LogClass& log) { log.Write(LogClass::kWarn, "the other caller's line"); }},
      {"two callers of a helper", &FloodingCaller, &OtherCaller},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    sink_log_t log("sink");
    log.Configure("", "info", "Mail", false, false, "");
    for (int i = 0; i < 1000; ++i) c.flood(log);
    const size_t flood_lines = log.sent.size();
    // Of 1000 lines from one call site fewer than 40 may pass.
    EXPECT_LT(flood_lines, 40u);
    for (const sink_log_t::sent_t& sent : log.sent) {
      EXPECT_FALSE(HasRawControl(sent.line));
      EXPECT_LE(sent.line.size(), log_guard_n::max_line);
    }
    c.other(log);
    // Exactly one line more: the flood has used up none of the other site's budget. The assertion
    // also makes sure that back() has an element to return.
    ASSERT_EQ(flood_lines + 1, log.sent.size());
    EXPECT_NE(std::string::npos, log.sent.back().line.find("the other caller's line"));
  }
}

TEST(qu_log, syslog_priority_is_facility_or_level_priority) {
  sink_log_t log("sink");
  log.Configure("syslog", "error", "Local3", false, false, "");
  log.Write(LogClass::kError, "text");
  QuNDC::Push("ctx");
  // The level is set to error, yet this debug line is expected to be sent: Write leaves the level
  // check to its caller, unlike Printf.
  log.Write(LogClass::kDebug, "more");
  QuNDC::Pop();
  ASSERT_EQ(2u, log.sent.size());
  // LOG_LOCAL3 is 19 << 3 = 152 and LOG_ERR is 3, which together give 155.
  EXPECT_EQ(155, log.sent[0].priority);
  // Syslog lines carry no date of their own, and without a context the text follows the level
  // after a single space.
  EXPECT_EQ(ThreadPrefix() + "sink ERROR text", log.sent[0].line);
  EXPECT_EQ(LOG_LOCAL3 | LOG_DEBUG, log.sent[1].priority);
  EXPECT_EQ(ThreadPrefix() + "sink DEBUG ctx more", log.sent[1].line);
}

TEST(qu_log, printf_writes_long_texts_whole_and_respects_the_level) {
  sink_log_t log("sink");
  log.Configure("", "info", "Mail", false, false, "");
  // Long enough to overflow a small fixed formatting buffer, yet short enough that the guard does
  // not cut the line.
  const std::string text(5000, 'x');
  log.Printf(LogClass::kInfo, "%s|%d", text.c_str(), 42);
  log.Printf(LogClass::kDebug, "%s", "disabled");
  ASSERT_EQ(1u, log.sent.size());
  EXPECT_EQ(ThreadPrefix() + "sink INFO " + text + "|42", log.sent[0].line);
}

TEST(qu_log, error_helpers_use_their_own_formatting) {
  sink_log_t log("sink");
  log.Configure("", "debug", "Mail", false, false, "");
  struct case_t {
    int error;
    std::string expected;
  } cases[] = {
      {0, "a|4294967295|-5|%|x|end: See above"},
      {ENOENT, std::string("a|4294967295|-5|%|x|end: ") + std::strerror(ENOENT)},
  };
  for (const case_t& c : cases) {
    log.sent.clear();
    errno = c.error;
    // The helper has its own small format language: %s, %u, %i and %% work as in printf, while the
    // unknown %x gives a plain "x" without taking an argument and the lone % at the end is
    // dropped. The error text follows after a colon, with "See above" when errno is 0.
    log.LogErrno("%s|%u|%i|%%|%x|end%", "a", 4294967295u, -5);
    ASSERT_EQ(1u, log.sent.size());
    EXPECT_EQ(ThreadPrefix() + "sink ERROR " + c.expected, log.sent[0].line);
  }
  log.sent.clear();
  errno = EACCES;
  LogClass::LogErrno(&log, "%s", "static");
  ASSERT_EQ(1u, log.sent.size());
  EXPECT_EQ(ThreadPrefix() + "sink ERROR static: " + std::strerror(EACCES), log.sent[0].line);
  log.SetLevel(LogClass::kFatal);
  log.sent.clear();
  // LogErrno writes at the error level, which a logger set to fatal leaves out.
  log.LogErrno("quiet");
  EXPECT_TRUE(log.sent.empty());
}

TEST(qu_log, fatal_exit_writes_the_fatal_line_and_exits_with_one) {
  test_support_n::temp_dir_t dir;
  // The exit happens in a child process, so the log file is how its line gets back to this one.
  // The path is therefore made before the child starts.
  const std::string path = dir / "fatal.log";
  EXPECT_EXIT(
      {
        LogClass log("child");
        log.Configure(path, "error", "Mail", false, false, "");
        errno = EPERM;
        log.FatalExit("cannot %s", "go on");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(std::string::npos, ReadFile(path).find(std::string("child FATAL cannot go on: ") + std::strerror(EPERM)));
  EXPECT_DEATH(LogClass::FatalAbort(nullptr, "%s", "x"), "");
}

TEST(qu_log, configure_reports_bad_names_and_unopenable_files_exactly) {
  LogClass log("x");
  struct case_t {
    std::string target;
    std::string level;
    std::string facility;
    std::string text;
  } cases[] = {
      {"", "fatal", "Mail", "Error in level value fatal. Use Quiet | Error | Alert | Info | Debug"},
      {"", "debug", "kern", "Error in SyslogFacility value kern. Use Daemon | Mail | Local0-7\n"},
      {"/nonexistent-dir-of-quelt/x.log", "debug", "Mail",
       std::string("error in open log file /nonexistent-dir-of-quelt/x.log for writing: ") + std::strerror(ENOENT)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      log.Configure(c.target, c.level, c.facility, false, false, "");
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& error) {
      // The message is compared in full, including the newline that ends the facility text but not
      // the others.
      EXPECT_EQ(c.text, error.what());
    }
  }
  // The loop above catches any standard exception; these two pin the types, invalid_argument for a
  // bad name and domain_error for a file that cannot be opened.
  EXPECT_THROW(log.Configure("", "fatal", "Mail", false, false, ""), std::invalid_argument);
  EXPECT_THROW(log.Configure("/nonexistent-dir-of-quelt/x.log", "info", "Mail", false, false, ""), std::domain_error);
  // A good configuration must still go through after the rejected ones; an exception here fails
  // the test.
  log.Configure("syslog", "info", "Mail", false, false, "");
}

TEST(qu_log, level_names_and_checks) {
  struct case_t {
    const char* name;
    int level;
    bool fatal, error, warn, info, debug;
  } cases[] = {
      {"quiet", 0, false, false, false, false, false}, {"Error", 2, true, true, false, false, false},
      {"alert", 3, true, true, true, false, false},    {"INFO", 4, true, true, true, true, false},
      {"DEBUG", 5, true, true, true, true, true},      {"Debug", 5, true, true, true, true, true},
  };
  LogClass log("x");
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    log.SetLevel(std::string(c.name));
    EXPECT_EQ(c.level, log.GetLevel());
    EXPECT_EQ(c.fatal, log.IsFatal());
    EXPECT_EQ(c.error, log.IsError());
    EXPECT_EQ(c.warn, log.IsWarn());
    EXPECT_EQ(c.info, log.IsInfo());
    EXPECT_EQ(c.debug, log.IsDebug());
    EXPECT_TRUE(log.IsEnabled(c.level));
    // A level is enabled when its number is not above the logger's: at alert, 3 is enabled and 4
    // is not.
    EXPECT_FALSE(log.IsEnabled(c.level + 1));
  }
  EXPECT_EQ(LOG_LOCAL7, LogClass::ParseFacility("LOCAL7"));
  EXPECT_EQ(LOG_DAEMON, LogClass::ParseFacility("Daemon"));
}

TEST(qu_log, level_from_priority) {
  // Indexed by syslog priority: 0 to 2 (emergency, alert, critical) give 1, error gives 2, warning
  // 3, notice and info both 4, debug 5.
  const int expected[] = {1, 1, 1, 2, 3, 4, 4, 5};
  for (int priority = 0; priority < 8; ++priority) EXPECT_EQ(expected[priority], LogClass::LevelFromPriority(priority));
  // A number outside the syslog range counts as info.
  EXPECT_EQ(4, LogClass::LevelFromPriority(99));
}

TEST(qu_log, inherit_takes_settings_and_prefixes_the_parent_name_once) {
  LogClass parent("ipc");
  parent.Configure("syslog", "alert", "Local2", true, false, "");
  parent.SetConsole(false);
  struct case_t {
    std::string own;
    std::string level;
    std::string name;
    int expected_level;
  } cases[] = {
      {"pool", "", "ipc.pool", 3},
      {"", "", "ipc", 3},
      {"ipc.pool", "debug", "ipc.pool", 5},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.own);
    boost::shared_ptr<LogClass> child = LogClass::Create(c.own);
    // A child named "pool" becomes "ipc.pool", while "ipc.pool" already has the parent's name in
    // front and stays as it is. The level "debug" given here wins over the parent's alert, 5
    // instead of 3.
    child->Inherit(parent, c.level);
    EXPECT_EQ(c.name, child->GetName());
    EXPECT_EQ(c.expected_level, child->GetLevel());
    EXPECT_EQ(LOG_LOCAL2, child->GetFacility());
    // Inheriting a second time must not give "ipc.ipc.pool".
    child->Inherit(parent);
    EXPECT_EQ(c.name, child->GetName());
  }
}

std::string last_message;
std::string collected;
// Hands out addresses that the logger writes through after this returns, which is why both strings
// live at namespace scope.
std::pair<std::string*, std::string*> LocalHook() { return {&last_message, &collected}; }

TEST(qu_log, local_log_fills_the_hooks_texts) {
  LogClass::LocalLog(0x30, "ignored without a hook");
  EXPECT_TRUE(collected.empty());
  LogClass::m_local_callback = &LocalHook;
  LogClass::LocalLog(0x10, "last");
  EXPECT_EQ("last", last_message);
  EXPECT_TRUE(collected.empty());
  QuNDC::Push("ctx");
  LogClass::LocalLog(0x20, "line");
  QuNDC::Pop();
  // Removed before the assertion below, which can leave the test early: the hook is static and
  // would stay installed for later tests.
  LogClass::m_local_callback = nullptr;
  EXPECT_EQ("last", last_message);
  ASSERT_GT(collected.size(), 24u);
  // The first 24 characters are left out of the comparison. The size check above comes first
  // because substr throws when it starts beyond the end.
  EXPECT_EQ(" ctx line\r\n", collected.substr(24));
}

}  // namespace

// Printable shows a bounded part; the guard every line passes escapes it once, backslashes included.
TEST(qu_log, printable_text_in_a_line_is_escaped_once_and_shows_a_bounded_part) {
  struct case_t {
    std::string text;
    // The expected text after both steps. Control bytes become \x and two hex digits, a backslash
    // is doubled, and bytes from 0x80 up pass unchanged, whether or not they form valid UTF-8. A
    // text of exactly kMaxPrintable bytes stays whole; a longer one is cut and followed by its
    // full size, here 16 << 20 = 16777216.
    std::string printed;
  } cases[] = {
      {"plain text / 1", "plain text / 1"},
      {"a\nFORGED", "a\\x0aFORGED"},
      {"a\r\tb", "a\\x0d\\x09b"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"back\\x0a", "back\\\\x0a"},  // a peer cannot write what looks like an escape
      {"\xd0\x9f\xd1\x80\xd0\xb8 \xcf\xf0\xe8", "\xd0\x9f\xd1\x80\xd0\xb8 \xcf\xf0\xe8"},
      {std::string(quelt::ipc::kMaxPrintable, 'a'), std::string(quelt::ipc::kMaxPrintable, 'a')},
      {std::string(16 << 20, 'a'), std::string(quelt::ipc::kMaxPrintable, 'a') + "... (16777216 bytes)"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.printed);
    std::string line = quelt::ipc::Printable(c.text);
    // Escapes the line in place, after Printable has cut it, so the bound counts bytes of the
    // original text and the cut cannot split an escape.
    log_guard_n::clean_line(line);
    EXPECT_EQ(c.printed, line);
  }
}
