/*
 * Exercises if_logger_t through small subclasses whose write captures, counts or blocks, so the
 * tests can see which calls get past the level check and what text arrives. The early tests use
 * private logger objects; the later ones install heap loggers in the shared if_logger_t::Log and
 * swap them while other threads are calling. Log takes over what replace is given, so those
 * loggers are created with new and not deleted here. The two tests that call replace under running
 * callers join their threads before they set Log back to null.
 */
#include "kern/logger.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "kern/kernel.h"

namespace {

// Keeps the finished lines, headers included.
class line_logger_t : public if_logger_t {
 public:
  size_t write(const char* text) override {
    // Stores a copy, so a captured line stays valid after the caller's text buffer is gone.
    lines.push_back(text);
    return lines.back().size();
  }
  std::string format_line(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The non-empty start value shows that format replaces the output: a leftover "stale" would
    // shift the time stamp that the header test reads at offset 0.
    std::string out = "stale";
    this->format(level, out, format, args);
    va_end(args);
    return out;
  }
  std::vector<std::string> lines;
};

// Builds the expected 18-character stamp: 8 date digits, a dot, 6 time digits, a dot and
// hundredths of a second. Dividing microseconds by 10000 truncates, so 987654 gives 98. Fixed,
// zero-padded widths from year down to hundredths make string order match time order, which the
// header test relies on.
std::string local_stamp(const struct timeval& time) {
  struct tm local;
  localtime_r(&time.tv_sec, &local);
  // Room for any int in each field, so that no build warns of a cut.
  char text[96];
  snprintf(text, sizeof(text), "%04d%02d%02d.%02d%02d%02d.%02d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(time.tv_usec / 10000));
  return text;
}

// The loop runs on both sides of the starting level 4: level 4 itself yields one line, level 5
// yields none. is_enabled has to give the same answer as print for each level.
TEST(logger, initial_level_writes_levels_zero_to_four_only) {
  line_logger_t logger;
  EXPECT_EQ(4, logger.get_level());
  for (int level = 0; level <= 12; ++level) {
    SCOPED_TRACE(level);
    logger.lines.clear();
    logger.print(level, "message %d", level);
    EXPECT_EQ(level <= 4 ? 1u : 0u, logger.lines.size());
    EXPECT_EQ(level <= 4, logger.is_enabled(level));
  }
}

TEST(logger, negative_level_writes_nothing_not_even_level_zero) {
  line_logger_t logger;
  // Level 0 is the most severe one and passes any threshold from 0 up, so only a negative
  // threshold silences crit as well. The error handler test sees the same value -1 while handlers
  // run.
  logger.set_level(-1);
  logger.crit("crit");
  EXPECT_TRUE(logger.lines.empty());
  EXPECT_FALSE(logger.is_enabled(0));
}

TEST(logger, call_family_forwards_its_level) {
  struct case_t {
    void (if_logger_t::*member)(const char*, ...);
    const char* tag;
  };
  const case_t cases[] = {
      {&if_logger_t::crit, "FTL"},   {&if_logger_t::error, "ERR"},  {&if_logger_t::warning, "wrn"},
      {&if_logger_t::notice, "ntc"}, {&if_logger_t::info, "inf"},   {&if_logger_t::trace, "tr0"},
      {&if_logger_t::trace3, "tr3"}, {&if_logger_t::debug, "db0"},  {&if_logger_t::debug1, "db1"},
      {&if_logger_t::debug2, "db2"}, {&if_logger_t::debug3, "db3"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.tag);
    line_logger_t logger;
    // The highest level lets the whole family through, so a missing line means a broken forwarder
    // and not a filtered call.
    logger.set_level(12);
    (logger.*c.member)("x=%d", 7);
    ASSERT_EQ(1u, logger.lines.size());
    // The stamp fills offsets 0 to 17, so the six characters from 18 are a blank, the three-letter
    // tag, a blank and the bracket, for example " wrn [".
    EXPECT_EQ(std::string(" ") + c.tag + " [", logger.lines[0].substr(18, 6));
    EXPECT_EQ("x=7", logger.lines[0].substr(logger.lines[0].size() - 3));
  }
}

TEST(logger, level_tags_names_and_their_reverse_lookups) {
  struct case_t {
    int level;
    const char* tag;
    const char* name;
  };
  // The last two rows lie outside 0 to 12: both 13 and -1 fall back to the tag "db3" and the name
  // "ALL".
  const case_t cases[] = {
      {0, "FTL", "CRIT"},    {1, "ERR", "ERROR"},   {2, "wrn", "WARNING"}, {3, "ntc", "NOTICE"},
      {4, "inf", "INFO"},    {5, "tr0", "TRACE"},   {6, "tr1", "TRACE1"},  {7, "tr2", "TRACE2"},
      {8, "tr3", "TRACE3"},  {9, "db0", "DEBUG"},   {10, "db1", "DEBUG1"}, {11, "db2", "DEBUG2"},
      {12, "db3", "DEBUG3"}, {13, "db3", "ALL"},    {-1, "db3", "ALL"},
  };
  line_logger_t logger;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_STREQ(c.tag, logger.level_tag(c.level));
    EXPECT_STREQ(c.name, log_level_name(c.level));
    // Out-of-range levels share "db3" with level 12, so the reverse lookup could not return the
    // level that was put in.
    if (c.level < 0 || c.level > 12) continue;
    // Starts at a value that is no level in the table, so a lookup that reports success without
    // storing a result is caught.
    int by_tag = -5;
    EXPECT_TRUE(log_level_by_tag(c.tag, by_tag));
    EXPECT_EQ(c.level, by_tag);
  }
}

// Rows marked false expect 77, the value preset before the call, so a failed parse must not touch
// its output. Only whole names match: "warn" fails although "warning" is known. "ALL" parses to
// 12, the same as "DEBUG3".
TEST(logger, parse_log_level_ignores_case_and_leaves_output_alone_on_no_match) {
  struct case_t {
    const char* text;
    bool known;
    int level;
  };
  const case_t cases[] = {
      {"ALL", true, 12},     {"all", true, 12},     {"DEBUG3", true, 12}, {"debug2", true, 11},
      {"Debug1", true, 10},  {"DEBUG", true, 9},    {"trace3", true, 8},  {"TRACE2", true, 7},
      {"trace1", true, 6},   {"TrAcE", true, 5},    {"info", true, 4},    {"NOTICE", true, 3},
      {"warning", true, 2},  {"error", true, 1},    {"crit", true, 0},    {"warn", false, 77},
      {"DEBUG4", false, 77}, {"", false, 77},       {"fatal", false, 77},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    int level = 77;
    EXPECT_EQ(c.known, parse_log_level(c.text, level));
    EXPECT_EQ(c.level, level);
  }
}

TEST(logger, tag_lookup_knows_unk_as_thirteen_and_rejects_others) {
  struct case_t {
    const char* tag;
    bool known;
    int level;
  };
  // "unk" maps to 13, one above the highest real level, although level_tag(13) gives "db3". Case
  // is ignored, but a trailing blank is not: "inf " finds nothing.
  const case_t cases[] = {{"unk", true, 13}, {"UNK", true, 13}, {"ftl", true, 0}, {"Db2", true, 11},
                          {"xyz", false, 77}, {"", false, 77},   {"inf ", false, 77}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.tag);
    int level = 77;
    EXPECT_EQ(c.known, log_level_by_tag(c.tag, level));
    EXPECT_EQ(c.level, level);
  }
}

TEST(logger, header_is_local_time_tag_process_thread_mark_and_name) {
  line_logger_t logger;
  struct timeval before, after;
  // The clock is read on both sides of the call, because the exact moment the logger used is
  // unknown. Its stamp must fall between the two, and both ends may be equal when all three
  // readings share a hundredth.
  gettimeofday(&before, nullptr);
  const std::string line = logger.format_line(2, "%s|%d", "text", 42);
  gettimeofday(&after, nullptr);

  const std::string stamp = line.substr(0, 18);
  EXPECT_LE(local_stamp(before), stamp);
  EXPECT_GE(local_stamp(after), stamp);
  // The rest of the line is compared whole, so widths count too: the process id is padded with
  // blanks to five, the thread mark with zeros. A logger that was given no name shows "noname".
  char rest[128];
  snprintf(rest, sizeof(rest), " wrn [%5lu %05lu] noname text|42", static_cast<unsigned long>(getpid()),
           get_lwp_id() % 100000);
  EXPECT_EQ(rest, line.substr(18));
}

TEST(logger, thread_mark_is_exactly_the_last_five_digits_of_the_kernel_thread_id) {
  std::string line;
  unsigned long lwp = 0;
  // Runs on a second thread because on Linux the main thread's id equals the process id, which
  // would hide a mark taken from the wrong one. The join comes before line and lwp are read, so
  // the reads cannot race with the writes.
  std::thread([&] {
    line_logger_t logger;
    line = logger.format_line(4, "m");
    lwp = get_lwp_id();
  }).join();
  char mark[16];
  // An id of 1234567 gives " 34567] " and 100042 gives " 00042] ": leading zeros are kept.
  snprintf(mark, sizeof(mark), " %05lu] ", lwp % 100000);
  EXPECT_NE(std::string::npos, line.find(mark)) << line;
}

class recording_handler_t : public if_logger_error_t {
 public:
  void on_logger_error(if_logger_t* logger, int level, const std::string& error) override {
    calls.push_back({logger, level, error, logger->get_level()});
    // Logs from inside the callback at the most severe level. With the logger silenced at -1 this
    // leaves no line, so a handler may log without adding output or setting off another round.
    logger->crit("written by the handler");
  }
  struct call_t {
    if_logger_t* logger;
    int level;
    std::string error;
    int logger_level_during_call;
  };
  std::vector<call_t> calls;
};

TEST(logger, error_handlers_run_with_the_logger_silenced_and_the_level_restored) {
  line_logger_t logger;
  logger.set_level(7);
  recording_handler_t handler;
  logger.add_key(&handler);
  // A null key must be tolerated: the notification below still reaches exactly one handler.
  logger.add_key(nullptr);
  logger.notify_error_handlers(0, "disk full");

  ASSERT_EQ(1u, handler.calls.size());
  EXPECT_EQ(&logger, handler.calls[0].logger);
  EXPECT_EQ(0, handler.calls[0].level);
  EXPECT_EQ("disk full", handler.calls[0].error);
  EXPECT_EQ(-1, handler.calls[0].logger_level_during_call);
  EXPECT_TRUE(logger.lines.empty());
  // The level returns to 7, the value set before the call, and not to the initial 4.
  EXPECT_EQ(7, logger.get_level());

  logger.remove_key(&handler);
  logger.notify_error_handlers(0, "again");
  EXPECT_EQ(1u, handler.calls.size());
}

// A logger that notices being used after it was destroyed, in case the sanitizer is absent.
class counting_logger_t : public if_logger_t {
 public:
  counting_logger_t() { set_level(12); }
  // The store goes through a volatile field, so the compiler may not drop it as a write to a dying
  // object; write then sees the changed mark and aborts.
  ~counting_logger_t() override { alive = 0; }
  size_t write(const char* text) override {
    if (alive != alive_mark) abort();
    writes.fetch_add(1, std::memory_order_relaxed);
    return strlen(text);
  }
  static constexpr int alive_mark = 0x5a5a5a5a;
  volatile int alive = alive_mark;
  std::atomic<long> writes{0};
};

TEST(logger, swapping_the_process_logger_while_threads_log_never_uses_a_freed_logger) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  if_logger_t::Log.replace(new counting_logger_t);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        // Log is read anew at each of its three uses, so a swap can fall between the checks and
        // the call. Only non-null loggers are installed while these threads run.
        if (if_logger_t::Log && if_logger_t::Log->is_enabled(4)) if_logger_t::Log->info("thread %d line", i);
        calls.fetch_add(1);
      }
    });
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Goes on until there have been both 2000 swaps and 20000 calls, so slow threads still get
  // enough overlap. The 20-second limit ends a stuck run, and the call count check after the joins
  // then reports the shortfall.
  for (int swap = 0; swap < 2000 || calls.load() < 20000; ++swap) {
    if_logger_t::Log.replace(new counting_logger_t);
    if (swap % 100 == 0) std::this_thread::yield();
    if (std::chrono::steady_clock::now() > give_up) break;
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_GE(calls.load(), 20000);
  if_logger_t::Log.replace(nullptr);
  EXPECT_EQ(nullptr, if_logger_t::Log.get());
}

// A logger whose write holds the caller until released, and which tells when it is destroyed.
class holding_logger_t : public if_logger_t {
 public:
  // The flag belongs to the test and must outlive the logger, since the destructor sets it and the
  // test reads it afterwards.
  explicit holding_logger_t(std::atomic<bool>& destroyed) : destroyed_(destroyed) { set_level(12); }
  ~holding_logger_t() override { destroyed_ = true; }
  size_t write(const char* text) override {
    // Set before the wait, so once the test sees it true, a caller is surely inside write.
    inside = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return strlen(text);
  }
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};

 private:
  std::atomic<bool>& destroyed_;
};

// A replaced logger is closed (deleted) rather than kept to the end of the process, but never under a caller.
TEST(logger, replacing_deletes_the_old_logger_once_the_calls_inside_it_have_left) {
  std::atomic<bool> destroyed{false};
  holding_logger_t* held = new holding_logger_t(destroyed);
  if_logger_t::Log.replace(held);
  std::thread caller([] { if_logger_t::Log->info("held line"); });
  while (!held->inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::atomic<bool> replaced{false};
  std::thread replacer([&] {
    if_logger_t::Log.replace(new counting_logger_t);
    replaced = true;
  });
  // Gives the replacer time to install the new logger and block. A replace that did not wait would
  // have set replaced by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(replaced) << "the replacement must wait for the call inside the old logger";
  EXPECT_FALSE(destroyed);
  EXPECT_NE(held, if_logger_t::Log.get()) << "new calls already reach the new logger";

  // Last use of held: once write returns, the replacer may delete the object at any moment.
  held->release = true;
  caller.join();
  replacer.join();
  EXPECT_TRUE(destroyed);
  if_logger_t::Log.replace(nullptr);
}

TEST(logger, exchange_hands_back_the_previous_logger_without_retiring_it) {
  counting_logger_t* first = new counting_logger_t;
  if_logger_t::Log.replace(first);
  counting_logger_t* second = new counting_logger_t;
  EXPECT_EQ(first, if_logger_t::Log.exchange(second));
  EXPECT_EQ(second, if_logger_t::Log.get());
  // Called through the raw pointer after the exchange: the level is 12, so the info line passes
  // and the count becomes 1.
  first->info("still usable");
  EXPECT_EQ(1, first->writes.load());
  // exchange leaves first with the caller, so the test passes it to retire itself, after its last
  // direct use.
  if_logger_t::Log.retire(first);
}

}  // namespace
