// The guard of every log line: what reaches a sink however the logger is called.

#include "kern/log_guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kern/fd_logger.h"
#include "kern/logger.h"
#include "kern/syslog_logger.h"

namespace {

std::atomic<int64_t> fake_now{1};

int64_t fake_clock() { return fake_now.load(); }

// The budgets run on a clock the test moves.
class guard_clock_t {
 public:
  guard_clock_t() { log_guard_n::set_clock(&fake_clock); }
  ~guard_clock_t() { log_guard_n::set_clock(nullptr); }
  void advance(int64_t nanoseconds) { fake_now += nanoseconds; }
};

const char count_line_text[] = " lines from the call site of the next one were suppressed";

bool has_raw_control(const std::string& line) {
  const size_t body = !line.empty() && line.back() == '\n' ? line.size() - 1 : line.size();
  return std::any_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(body), [](char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// What reaches a sink, checked line by line as it comes and kept only as counts, so that a flood costs no memory.
struct sink_record_t {
  std::mutex mutex;
  uint64_t lines = 0;
  uint64_t bytes = 0;
  size_t longest = 0;
  uint64_t raw_lines = 0;         // lines with a raw control byte other than their own end
  uint64_t count_lines = 0;       // lines that count suppressed ones
  uint64_t suppressed_total = 0;  // what those lines count
  std::vector<std::string> first_lines;
  std::deque<std::string> last;  // the last four

  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    ++lines;
    bytes += line.size();
    longest = std::max(longest, line.size());
    if (has_raw_control(line)) ++raw_lines;
    const size_t count_at = line.find(count_line_text);
    if (count_at != std::string::npos) {
      ++count_lines;
      const size_t number_at = line.rfind("[Logger] ", count_at) + strlen("[Logger] ");
      suppressed_total += std::stoull(line.substr(number_at, count_at - number_at));
    }
    if (first_lines.size() < 4) first_lines.push_back(line);
    last.push_back(line);
    if (last.size() > 4) last.pop_front();
  }
};

// A logger with the base header whose sink records what it is given.
class recording_logger_t : public if_logger_t {
 public:
  explicit recording_logger_t(sink_record_t& record) : record_(record) {}
  size_t write(const char* text) override {
    record_.add(text);
    return strlen(text);
  }

 private:
  sink_record_t& record_;
};

// The system log's logger, its lines kept instead of sent.
class recording_syslog_logger_t : public syslog_logger_t {
 public:
  explicit recording_syslog_logger_t(sink_record_t& record) : syslog_logger_t(LOG_LOCAL3), record_(record) {}

 protected:
  void send(int, const std::string& line) override { record_.add(line); }

 private:
  sink_record_t& record_;
};

// A message a peer could have sent: terminal escapes, a line feed that starts a forged line, the other control
// bytes, and more text than a line may hold.
std::string hostile_text() {
  std::string text = "name\x1b[2J\r\n2099-Jan-01 00:00:00 [1] forged\a\b\x7f";
  text += std::string(10000, 'A');
  return text;
}

TEST(log_guard, one_call_site_driven_a_million_times_with_hostile_text_writes_within_its_bound) {
  guard_clock_t clock;
  sink_record_t record;
  recording_logger_t logger(record);
  const std::string hostile = hostile_text();
  const int calls = 1000000;
  // The calls spread over two hours of the guard's clock; one more an hour later tells how many were dropped.
  const int64_t hour = 3600LL * 1000 * 1000 * 1000;
  const int64_t step = 2 * hour / calls;
  uint64_t bytes_in_two_hours = 0;
  for (int i = 0; i <= calls; ++i) {
    if (i == calls) bytes_in_two_hours = record.bytes;
    clock.advance(i == calls ? hour : step);
    logger.error("[Updater] Update for unknown product: %s %d", hostile.c_str(), i);
  }

  const uint64_t bound = log_guard_n::burst_bytes + 2 * log_guard_n::bytes_per_hour + log_guard_n::max_line;
  EXPECT_LE(bytes_in_two_hours, bound);
  EXPECT_GE(bytes_in_two_hours, bound - 3 * log_guard_n::max_line) << "the site writes its budget, no less";
  EXPECT_LE(record.longest, log_guard_n::max_line);
  EXPECT_EQ(record.raw_lines, 0u) << record.first_lines.front();
  EXPECT_GT(record.count_lines, 0u);
  // Every call is either a written line or counted by the count line before the next one written.
  EXPECT_EQ(record.lines - record.count_lines + record.suppressed_total, static_cast<uint64_t>(calls) + 1);
}

TEST(log_guard, a_site_writes_its_burst_then_a_line_as_its_budget_comes_back_after_the_count_line) {
  guard_clock_t clock;
  sink_record_t record;
  recording_logger_t logger(record);
  const std::string text(1000, 'x');
  auto log_once = [&] { logger.warning("[Site] %s", text.c_str()); };
  for (int i = 0; i < 1000; ++i) log_once();
  const uint64_t burst_lines = record.lines;
  EXPECT_GT(burst_lines, 200u);
  EXPECT_LT(burst_lines, 300u);
  EXPECT_EQ(record.count_lines, 0u);

  clock.advance(2LL * 1000 * 1000 * 1000 * 60);  // two minutes give back some 27 KB
  log_once();
  ASSERT_EQ(record.lines, burst_lines + 2);
  EXPECT_EQ(record.count_lines, 1u);
  EXPECT_EQ(record.suppressed_total, 1000u - burst_lines);
}

TEST(log_guard, tracing_levels_are_not_limited) {
  guard_clock_t clock;
  sink_record_t record;
  recording_logger_t logger(record);
  logger.set_level(12);
  const std::string text(8000, 'y');
  for (int i = 0; i < 1000; ++i) logger.debug("[Site] %s", text.c_str());
  EXPECT_EQ(record.lines, 1000u);
}

// Each call of the logger's own family is known by its format.
void log_with_first_format(if_logger_t& logger, const std::string& text) { logger.error("[First] %s", text.c_str()); }
void log_with_second_format(if_logger_t& logger, const std::string& text) {
  logger.warning("[Second] %s", text.c_str());
}

// A helper that logs for its callers names their places.
void shared_helper(if_logger_t& logger, int level, const std::string& text,
                   log_guard_n::site_t place = log_guard_n::here()) {
  const log_guard_n::line_site_t site(place);
  logger.print(level, "%s", text.c_str());
}
void first_caller_of_helper(if_logger_t& logger, const std::string& text) { shared_helper(logger, 1, text); }
void second_caller_of_helper(if_logger_t& logger, const std::string& text) { shared_helper(logger, 2, text); }

TEST(log_guard, a_flood_from_one_place_leaves_another_places_line) {
  struct case_t {
    const char* name;
    void (*flood)(if_logger_t&, const std::string&);
    void (*other)(if_logger_t&, const std::string&);
  };
  const case_t cases[] = {
      {"two calls of the logger with their formats", &log_with_first_format, &log_with_second_format},
      {"two callers of one helper with \"%s\"", &first_caller_of_helper, &second_caller_of_helper},
  };
  guard_clock_t clock;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    sink_record_t record;
    recording_logger_t logger(record);
    const std::string text(4000, 'z');
    for (int i = 0; i < 1000; ++i) c.flood(logger, text);
    const uint64_t flood_lines = record.lines;
    ASSERT_LT(flood_lines, 100u);
    c.other(logger, "the other site's line");
    EXPECT_EQ(record.lines, flood_lines + 1);
  }
}

// One call in the source that the compiler copies, whatever the optimisation: forced inline into two callers, and a
// template's copies.
__attribute__((always_inline)) inline void copied_call(if_logger_t& logger, const std::string& text) {
  logger.warning("[Copied] %s", text.c_str());
}
template <int copy>
void template_call(if_logger_t& logger, const std::string& text) {
  shared_helper(logger, 2, text);
}
void first_copy(if_logger_t& logger, const std::string& text) { copied_call(logger, text); }
void second_copy(if_logger_t& logger, const std::string& text) { copied_call(logger, text); }

TEST(log_guard, one_call_in_the_source_has_one_budget_however_the_compiler_copies_it) {
  struct case_t {
    const char* name;
    void (*flood)(if_logger_t&, const std::string&);
    void (*copy)(if_logger_t&, const std::string&);
  };
  const case_t cases[] = {
      {"inlined into two callers", &first_copy, &second_copy},
      {"two copies of a template", &template_call<1>, &template_call<2>},
  };
  guard_clock_t clock;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    sink_record_t record;
    recording_logger_t logger(record);
    const std::string text(4000, 'k');
    for (int i = 0; i < 1000; ++i) c.flood(logger, text);
    const uint64_t flood_lines = record.lines;
    ASSERT_LT(flood_lines, 100u);
    c.copy(logger, text);
    EXPECT_EQ(record.lines, flood_lines) << "the copy has a budget of its own";
  }
}

// A kind of line counts for each user apart, and a subject (a job) for each subject, its count line naming it.
TEST(log_guard, a_flood_of_one_user_or_job_leaves_the_others_lines) {
  static const int kind = 0;
  static const log_guard_n::subject_kind_t jobs{"other jobs"};
  guard_clock_t clock;
  sink_record_t record;
  recording_logger_t logger(record);
  const std::string text(4000, 'u');
  auto user_line = [&](uint64_t uid) {
    const log_guard_n::line_site_t site(&kind, uid);
    logger.error("[Server] failed: %s", text.c_str());
  };
  auto job_line = [&](const std::string& job) {
    const log_guard_n::line_site_t site(jobs, "job \"" + job + "\"");
    logger.info("[Scheduler] Task output: %s", text.c_str());
  };
  for (int i = 0; i < 1000; ++i) user_line(12345);
  for (int i = 0; i < 1000; ++i) job_line("noisy");
  const uint64_t flood_lines = record.lines;
  ASSERT_LT(flood_lines, 200u);
  user_line(0);
  job_line("quiet");
  EXPECT_EQ(record.lines, flood_lines + 2) << "root's line and the quiet job's line";

  clock.advance(3600LL * 1000 * 1000 * 1000);
  job_line("noisy");
  ASSERT_EQ(record.lines, flood_lines + 4);
  EXPECT_NE(record.last.back().find("[Scheduler] Task output"), std::string::npos);
  EXPECT_NE(record.last[record.last.size() - 2].find("lines of job \"noisy\" were suppressed"), std::string::npos)
      << record.last[record.last.size() - 2];
}

// Past max_subjects jobs in use, the rest share one budget, whose count line names them as others: the table stays
// bounded and the jobs with a budget of their own keep it.
TEST(log_guard, subjects_past_the_bound_share_one_budget) {
  static const log_guard_n::subject_kind_t jobs{"other jobs"};
  guard_clock_t clock;
  sink_record_t record;
  recording_logger_t logger(record);
  const std::string text(5000, 's');
  auto job_line = [&](const std::string& job) {
    const log_guard_n::line_site_t site(jobs, "job \"" + job + "\"");
    logger.info("[Scheduler] Task output: %s", text.c_str());
  };
  for (size_t job = 0; job < log_guard_n::max_subjects; ++job) job_line(std::to_string(job));
  ASSERT_EQ(record.lines, log_guard_n::max_subjects);
  for (int job = 0; job < 200; ++job) job_line("late " + std::to_string(job));
  const uint64_t late_lines = record.lines - log_guard_n::max_subjects;
  EXPECT_LT(late_lines, 60u) << "the late jobs share one burst";
  job_line("0");
  EXPECT_EQ(record.lines, log_guard_n::max_subjects + late_lines + 1) << "a job with its own budget keeps it";

  clock.advance(15LL * 1000 * 1000 * 1000);
  job_line("newest");
  ASSERT_EQ(record.lines, log_guard_n::max_subjects + late_lines + 3);
  EXPECT_NE(record.last[record.last.size() - 2].find("lines of other jobs were suppressed"), std::string::npos)
      << record.last[record.last.size() - 2];
}

TEST(log_guard, a_chain_writes_the_same_lines_to_both_members) {
  guard_clock_t clock;
  sink_record_t first;
  sink_record_t second;
  chain_logger_t chain(new recording_logger_t(first), new recording_syslog_logger_t(second));
  const std::string text(4000, 'c');
  // The last call, an hour later, from the same site: its line comes after the count line.
  for (int i = 0; i <= 1000; ++i) {
    if (i == 1000) clock.advance(3600LL * 1000 * 1000 * 1000);
    chain.error("[Site] %s %d", text.c_str(), i);
  }
  EXPECT_LT(first.lines, 100u);
  EXPECT_EQ(first.lines, second.lines);
  EXPECT_EQ(first.count_lines, 1u);
  EXPECT_EQ(second.count_lines, 1u);
  EXPECT_EQ(first.suppressed_total, second.suppressed_total);
}

// A helper that writes two lines for each call (a peer limiter's count line before its line, an exception's pieces)
// names one site for both: each line is judged and paid for, whether the helper writes to one sink or a chain.
TEST(log_guard, a_helper_writing_two_lines_a_call_pays_for_both_and_counts_each_gap_once) {
  struct case_t {
    const char* what;
    bool chained;
  };
  for (const case_t& c : {case_t{"one sink", false}, case_t{"a chain", true}}) {
    SCOPED_TRACE(c.what);
    guard_clock_t clock;
    sink_record_t record;
    sink_record_t other;
    std::unique_ptr<if_logger_t> logger(c.chained ? static_cast<if_logger_t*>(new chain_logger_t(
                                                        new recording_logger_t(record), new recording_logger_t(other)))
                                                  : new recording_logger_t(record));
    const std::string text(1000, 'h');
    const int calls = 10000;
    // The last call, an hour later: its lines come after the count lines of the gap.
    for (int i = 0; i <= calls; ++i) {
      if (i == calls) clock.advance(3600LL * 1000 * 1000 * 1000);
      const log_guard_n::line_site_t site(LOG_GUARD_HERE());
      logger->error("[Helper] %d lines left out", i);
      logger->error("[Helper] %s", text.c_str());
    }
    // Each of the two formats has its budget; the hour's lines and their count lines come on top.
    EXPECT_LE(record.bytes, 2 * (log_guard_n::burst_bytes + 2 * log_guard_n::max_line));
    EXPECT_EQ(record.lines - record.count_lines + record.suppressed_total, 2u * (calls + 1));
    EXPECT_EQ(record.count_lines, 2u) << "one count line for each format's gap";
  }
}

// The escapes of count ESC bytes.
std::string escaped_ones(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "\\x1b";
  return out;
}

TEST(log_guard, clean_line_escapes_control_bytes_and_cuts_long_lines) {
  struct case_t {
    const char* name;
    std::string line;
    std::string expected;
  };
  const std::string long_body(9000, 'L');
  const std::string kept(log_guard_n::max_line - 1 - strlen("... [line cut from 9000 bytes]"), 'L');
  // A cut that would split a two-byte UTF-8 sequence keeps the whole sequence out.
  const std::string utf8_body = std::string(log_guard_n::max_line - 31, 'u') + "\xc3\xa9" + std::string(100, 'u');
  const case_t cases[] = {
      {"a plain line", "text\n", "text\n"},
      {"a line without its end", "text", "text"},
      {"escapes and a forged line", "a\x1b[0m\r\n2099 forged\t\x7f\n", "a\\x1b[0m\\x0d\\x0a2099 forged\\x09\\x7f\n"},
      {"a line feed that is not the end", "a\nb", "a\\x0ab"},
      {"a backslash that looks like an escape", "a\\x0ab", "a\\\\x0ab"},
      {"letters in UTF-8 and in a code page pass", "caf\xc3\xa9 \xcf\xf0\xe8\n", "caf\xc3\xa9 \xcf\xf0\xe8\n"},
      {"C1 controls in UTF-8", "a\xc2\x9b" "2Jb\xc2\x9d", "a\\xc2\\x9b2Jb\\xc2\\x9d"},
      {"C1 controls as raw bytes", "a\x9b" "2J\x85", "a\\x9b2J\\x85"},
      {"bidirectional controls", "x\xe2\x80\xae" "evil\xe2\x81\xa6\xe2\x80\x8f",
       "x\\xe2\\x80\\xaeevil\\xe2\\x81\\xa6\\xe2\\x80\\x8f"},
      {"a cut never splits an escape and counts the bytes sent", std::string(3000, '\x1b'),
       escaped_ones(2040) + "... [line cut from 3000 bytes]"},
      {"a long line", long_body + "\n", kept + "... [line cut from 9000 bytes]\n"},
      {"a cut beside a UTF-8 sequence", utf8_body,
       std::string(log_guard_n::max_line - 31, 'u') + "... [line cut from 8263 bytes]"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = c.line;
    log_guard_n::clean_line(line);
    EXPECT_EQ(line, c.expected);
    EXPECT_LE(line.size(), log_guard_n::max_line);
  }
}

// The descriptor logger (the file and the console) and the system log each get the escaped, cut line.
TEST(log_guard, every_sink_kind_gets_escaped_and_cut_lines) {
  char path[] = "/tmp/log_guard_test_XXXXXX";
  const int descriptor = mkstemp(path);
  ASSERT_GE(descriptor, 0);
  {
    fd_logger_t file(descriptor);
    file.error("[Sink] %s", hostile_text().c_str());
  }
  std::ifstream in(path);
  std::stringstream contents;
  contents << in.rdbuf();
  close(descriptor);
  unlink(path);
  sink_record_t syslog_record;
  recording_syslog_logger_t syslog_logger(syslog_record);
  syslog_logger.error("[Sink] %s", hostile_text().c_str());

  const std::string file_text = contents.str();
  EXPECT_EQ(std::count(file_text.begin(), file_text.end(), '\n'), 1) << file_text;
  EXPECT_FALSE(has_raw_control(file_text));
  EXPECT_LE(file_text.size(), log_guard_n::max_line);
  EXPECT_NE(file_text.find("name\\x1b[2J\\x0d\\x0a2099-Jan-01"), std::string::npos);
  EXPECT_NE(file_text.find("... [line cut from "), std::string::npos);
  ASSERT_EQ(syslog_record.lines, 1u);
  EXPECT_EQ(syslog_record.raw_lines, 0u);
  EXPECT_LE(syslog_record.longest, log_guard_n::max_line);
  EXPECT_NE(syslog_record.first_lines.front().find("... [line cut from "), std::string::npos);
}

// Lines of several threads through one chain at once: each line is judged once, and both members see the same.
TEST(log_guard, lines_from_many_threads_at_once_are_judged_once_each) {
  sink_record_t first;
  sink_record_t second;
  chain_logger_t chain(new recording_logger_t(first), new recording_logger_t(second));
  const std::string text(2000, 't');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&chain, &text, t] {
      for (int i = 0; i < 2000; ++i) {
        chain.error("[Shared] %s %d", text.c_str(), i);
        chain.warning("[Own] thread %d line %d", t, i);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(first.lines, second.lines);
  EXPECT_EQ(first.bytes, second.bytes);
  EXPECT_LE(first.bytes, static_cast<uint64_t>(log_guard_n::burst_bytes) * 2 + 8 * log_guard_n::max_line);
}

}  // namespace

namespace {

// A line written at exit, after the static objects made during the run are destroyed, as a thread still logging
// while the process exits would write it.
const char exit_probe_variable[] = "LOG_GUARD_EXIT_PROBE";
sink_record_t* exit_record = nullptr;
if_logger_t* exit_logger = nullptr;

void log_after_the_statics() { exit_logger->error("[Exit] %s", "a line after the static objects are gone"); }

}  // namespace

// The probe runs in a process of its own: the line at exit is registered before the guard is first used, so it is
// written after everything the guard made afterwards would be destroyed.
TEST(log_guard, exit_probe) {
  if (!getenv(exit_probe_variable)) GTEST_SKIP() << "runs only in the process the next test starts";
  exit_record = new sink_record_t;
  exit_logger = new recording_logger_t(*exit_record);
  atexit(&log_after_the_statics);
  exit_logger->error("[Exit] %s", "the first line, which makes the guard's state");
  exit(0);
}

TEST(log_guard, a_line_logged_while_the_process_exits_finds_the_guard_whole) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv(exit_probe_variable, "1", 1);
    execl("/proc/self/exe", "log_guard_test", "--gtest_filter=log_guard.exit_probe", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the process that logged at exit failed (AddressSanitizer reports on stderr)";
}
