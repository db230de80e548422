/*
 * Exercises the agent's logging from level names to written files: when make_logger keeps or
 * replaces the process-wide logger, how the log manager fills in missing keys, and how agent_log
 * lines are formatted, limited and held back under log_after_unlock_t. The tests share
 * if_logger_t::Log, so those that look at output install a logger of their own first. The file
 * tests read the log back from a temporary directory, while the later ones collect lines in
 * memory. A test that hands Log a logger built on its own locals puts nullptr back before those
 * locals go.
 */
#include "agent/log_mgr.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "agent/config.h"
#include "fake_agent.h"
#include "ipc/qu_peer_log_limit.h"
#include "kern/kernel.h"
#include "kern/log_guard.h"
#include "kern/logger.h"
#include "tests/support/capture_logger.h"
#include "tests/support/descriptors.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support_n::open_descriptors;

TEST(log_mgr_test, agent_level_names_map_to_base_level_names) {
  struct case_t {
    const char* name;
    const char* base;
  };
  // Agent names match in either case, and an empty result means the name is not an agent level.
  // The base names "notice" and "debug3" are such misses although they appear as results for
  // "alert" and "Debug".
  const case_t cases[] = {
      {"info", "info"},   {"INFO", "info"},      {"error", "error"}, {"Debug", "debug3"}, {"alert", "notice"},
      {"warn", "warning"}, {"quiet", "crit"},    {"fatal", "crit"},  {"notice", ""},      {"debug3", ""},
      {"", ""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.base, map_level_name(c.name));
  }
}

TEST(log_mgr_test, line_carries_thread_id_name_and_level_name) {
  struct case_t {
    int level;
    const char* name;
  };
  // Levels 2 and 3 share WARN, and whatever lies outside 0 to 4 is DEBUG, the negative level
  // included.
  const case_t cases[] = {{0, "FATAL"}, {1, "ERROR"}, {2, "WARN"}, {3, "WARN"},  {4, "INFO"},
                          {5, "DEBUG"}, {12, "DEBUG"}, {13, "DEBUG"}, {-1, "DEBUG"}};
  // A fresh thread has no log name yet, which the first check needs. The id is taken inside it
  // because the lines carry the id of the thread that makes them, and the join keeps the captured
  // cases alive.
  std::thread([&cases] {
    const std::string id = str_format("[%lx] agent", get_lwp_id());
    EXPECT_EQ(id + " INFO text", agent_log_line(4, "text")) << "an unnamed thread";
    set_thread_log_name("worker-1");
    for (const case_t& c : cases) {
      SCOPED_TRACE(c.level);
      EXPECT_EQ(id + ".worker-1 " + c.name + " m", agent_log_line(c.level, "m"));
    }
  }).join();
}

// Gives each test an empty directory and a log path in it. The directory has to stay declared
// before the path, which is initialized from it.
class log_file_test : public ::testing::Test {
 protected:
  // Opens the file anew on each call, so it sees only what the logger has already handed to the
  // system. A missing file reads as empty text.
  std::string contents() const {
    std::ifstream stream(path.c_str());
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
  }

  test_support_n::temp_dir_t dir;
  const std::string path = dir / "agent.log";
};

TEST_F(log_file_test, file_logger_writes_time_stamped_agent_lines_at_the_configured_level) {
  make_logger(path, "error", "daemon", "error", false);
  EXPECT_FALSE(log_debug_enabled());
  if_logger_t::Log->error("[Test] %s", "shown");
  if_logger_t::Log->info("[Test] hidden");
  const std::string text = contents();
  // The leading newline demands that something stands before this line in the file, and the
  // closing $ that nothing follows it, so the info line cannot have come after it.
  EXPECT_TRUE(::testing::internal::RE::PartialMatch(
      text, "\n[0-9]{4}-[A-Z][a-z][a-z]-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[[0-9a-f]+\\] agent ERROR "
            "\\[Test\\] shown\n$"))
      << text;
  EXPECT_EQ(std::string::npos, text.find("hidden"));
  make_logger(path, "debug", "daemon", "error", false);
  EXPECT_TRUE(log_debug_enabled());
  EXPECT_TRUE(if_logger_t::Log->is_enabled(12));
}

TEST_F(log_file_test, unknown_level_keeps_the_agent_level_and_runs_at_info) {
  make_logger(path, "debug", "daemon", "error", false);
  // "notice" is a base level name but not an agent one, so it counts as unknown. The two levels
  // then part: log_debug_enabled still answers for "debug", while the logger itself stops at info,
  // with 4 on and 5 off.
  make_logger(path, "notice", "daemon", "error", false);
  EXPECT_TRUE(log_debug_enabled()) << "the agent level keeps its previous value";
  EXPECT_TRUE(if_logger_t::Log->is_enabled(4));
  EXPECT_FALSE(if_logger_t::Log->is_enabled(5));
  EXPECT_NE(std::string::npos, contents().find("WARN cannot recognize logging level \"notice\"\n"));
}

TEST_F(log_file_test, bad_targets_and_facilities_keep_the_previous_logger) {
  make_logger(path, "info", "daemon", "error", false);
  if_logger_t* const installed = if_logger_t::Log.get();
  struct case_t {
    const char* target;
    const char* facility;
    const char* error;
  };
  // One case fails on the facility and the other on opening the file. Both have to fail before the
  // installed logger is touched, which the pointer comparison after the catch shows.
  const case_t cases[] = {
      {"syslog", "nonsense", "syslog facility invalid"},
      {"/nonexistent/dir/agent.log", "daemon", "Failed to initialize file log"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.target);
    try {
      make_logger(c.target, "info", c.facility, "error", false);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(c.error, e.what());
    }
    EXPECT_EQ(installed, if_logger_t::Log.get());
  }
}

TEST_F(log_file_test, facility_unknown_to_the_ipc_log_fails_after_installing) {
  make_logger(path, "info", "daemon", "error", false);
  if_logger_t* const installed = if_logger_t::Log.get();
  const std::string other_path = path + ".other";
  try {
    // "user" is refused by the IPC log although the target is a file. That check comes after the
    // new logger is in place, so a caller that catches this exception already logs to the other
    // path, unlike with the failures in the test above.
    make_logger(other_path, "info", "user", "error", false);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("Error in SyslogFacility value user. Use Daemon | Mail | Local0-7\n", e.what());
  }
  EXPECT_NE(installed, if_logger_t::Log.get());
}

TEST_F(log_file_test, reload_with_the_same_file_keeps_the_logger_and_opens_nothing) {
  make_logger(path, "info", "daemon", "error", false);
  if_logger_t* const installed = if_logger_t::Log.get();
  // Counted with the log file already open, so a reload that opened the path again without closing
  // it would raise the number.
  const size_t descriptors = open_descriptors();
  // Even rounds ask for error and odd ones for debug. The last round is 19, so the kept logger has
  // to end at debug, where level 12 is enabled.
  for (int reload = 0; reload < 20; ++reload) make_logger(path, reload % 2 ? "debug" : "error", "daemon", "error", false);
  EXPECT_EQ(installed, if_logger_t::Log.get());
  EXPECT_EQ(descriptors, open_descriptors());
  EXPECT_TRUE(if_logger_t::Log->is_enabled(12)) << "the last level applies";
  make_logger(path, "notice", "daemon", "error", false);
  EXPECT_TRUE(if_logger_t::Log->is_enabled(4));
  EXPECT_FALSE(if_logger_t::Log->is_enabled(5)) << "an unknown level runs the kept logger at info";
}

TEST_F(log_file_test, reload_after_the_file_was_moved_away_writes_the_path_again) {
  make_logger(path, "info", "daemon", "error", false);
  if_logger_t* const installed = if_logger_t::Log.get();
  const std::string rotated = path + ".1";
  // The logger's descriptor follows the renamed file, so keeping the logger would send later lines
  // to the ".1" file. The reload has to notice that the path no longer leads to the open file.
  ASSERT_EQ(0, std::rename(path.c_str(), rotated.c_str()));
  make_logger(path, "info", "daemon", "error", false);
  EXPECT_NE(installed, if_logger_t::Log.get());
  if_logger_t::Log->info("[Test] after rotation");
  EXPECT_NE(std::string::npos, contents().find("[Test] after rotation"));
}

// The number of this process's descriptors that point to removed files.
size_t deleted_files_open() {
  size_t count = 0;
  for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/fd")) {
    boost::system::error_code error;
    const std::string target = boost::filesystem::read_symlink(entry.path(), error).string();
    // Linux appends " (deleted)" to the link target of a descriptor whose file was removed. A link
    // that cannot be read is skipped through the error code instead of ending the count with an
    // exception.
    if (!error && target.find(" (deleted)") != std::string::npos) ++count;
  }
  return count;
}

// Rotation from outside: rename, then reload. Each reload replaces the logger; the old one must be closed.
TEST_F(log_file_test, reloads_after_rotations_close_the_files_moved_away) {
  make_logger(path, "info", "daemon", "error", false);
  // The baseline includes the one open log file. Each rotation opens a new file, so an equal count
  // afterwards means the old one was closed.
  const size_t descriptors = open_descriptors();
  // The test runner may hand down a descriptor to a removed file of its own.
  const size_t deleted_before = deleted_files_open();
  for (int rotation = 1; rotation <= 5; ++rotation) {
    SCOPED_TRACE(rotation);
    const std::string rotated = path + "." + std::to_string(rotation);
    ASSERT_EQ(0, std::rename(path.c_str(), rotated.c_str()));
    // Removing the renamed file makes a descriptor left open on it show up in deleted_files_open.
    ASSERT_EQ(0, std::remove(rotated.c_str()));
    make_logger(path, "info", "daemon", "error", false);
    EXPECT_EQ(descriptors, open_descriptors());
    EXPECT_EQ(deleted_before, deleted_files_open());
  }
}

TEST_F(log_file_test, reload_that_adds_the_console_copy_installs_a_new_logger) {
  make_logger(path, "info", "daemon", "error", false);
  if_logger_t* const installed = if_logger_t::Log.get();
  // Path, level and facilities are unchanged, so the console flag alone has to rule out keeping
  // the logger.
  make_logger(path, "info", "daemon", "error", true);
  EXPECT_NE(installed, if_logger_t::Log.get());
}

TEST_F(log_file_test, log_manager_reads_logging_keys_with_defaults_and_warnings) {
  // Declared before the manager that is created with its address, so it is destroyed after the
  // manager.
  fake_agent_t agent(run_mode_t::daemon);
  // The warnings are raised while the configuration is being read and go through the logger
  // installed at that moment. Pointing it at the same path beforehand brings them into the file
  // checked below.
  make_logger(path, "info", "daemon", "error", false);
  config_t config;
  config.set_warning_handler([](const std::string& text) {
    if_logger_t::Log->warning("%s", text.c_str());
  });
  // Only the file name is set, so the other three logging keys have to fall back to their
  // defaults, each with a warning.
  config.set_param("Logging/FileName", "test", path);
  boost::intrusive_ptr<log_mgr_t> manager(create_log_mgr(&agent));
  manager->configure(config);
  const std::string text = contents();
  for (const char* warning : {"Parameter not found: Logging/Level. Default value (info) used.",
                              "Parameter not found: Logging/SyslogFacility. Default value (daemon) used.",
                              "Parameter not found: Logging/IPCLevel. Default value (Alert) used."}) {
    EXPECT_NE(std::string::npos, text.find(std::string("WARN ") + warning + "\n")) << warning;
  }
  EXPECT_TRUE(if_logger_t::Log->is_enabled(4));
  EXPECT_FALSE(if_logger_t::Log->is_enabled(5));
}

// "2024-Mar-05 07:09:03 " of a time, as the agent's file logger stamps its lines.
std::string file_stamp(time_t when) {
  struct tm local = {};
  localtime_r(&when, &local);
  // A stamp such as "2024-Mar-05 07:09:03 " takes 21 characters and the terminator, so 32 is
  // enough.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%b-%d %H:%M:%S ", &local);
  return text;
}

// The stamp of the file's line that ends with the text, empty when there is none.
std::string stamp_of(const std::string& contents, const std::string& text) {
  std::istringstream lines(contents);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) {
      // The stamp of time 0 serves only for its width, which is the same for other four-digit
      // years.
      return line.substr(0, file_stamp(0).size());
    }
  }
  return std::string();
}

// A line held across a second keeps the stamp of its making, not of its writing: lines made later by other threads
// and written before it still show it as earlier.
TEST_F(log_file_test, a_held_line_keeps_the_time_it_was_made) {
  make_logger(path, "info", "daemon", "error", false);
  time_t made_after = 0;
  time_t made_before = 0;
  {
    const log_after_unlock_t lines;
    // The two clock readings enclose the making of the line. If the second turns between them, the
    // line may carry either one, so both are accepted below.
    made_after = time(nullptr);
    agent_log(4, "[Test] held");
    made_before = time(nullptr);
    while (time(nullptr) <= made_before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Holding is per thread, so this line is written at once. The clock has already passed
    // made_before by now, which gives it a later stamp than the held line although it stands
    // earlier in the file.
    std::thread([] { agent_log(4, "[Test] made later"); }).join();
  }
  const std::string text = contents();
  const std::string held = stamp_of(text, "[Test] held");
  EXPECT_TRUE(held == file_stamp(made_after) || held == file_stamp(made_before)) << text;
  EXPECT_LT(text.find("[Test] made later"), text.find("[Test] held")) << "written in the order of their writing";
  EXPECT_NE(stamp_of(text, "[Test] made later"), held) << text;
  if_logger_t::Log.replace(nullptr);
}

// Combines a terminal escape, a line break followed by a forged stamp, a DEL byte and enough text
// to be cut. The run of A's is a separate string because an A directly after \x7f would be read as
// another hex digit.
const std::string hostile_name = "x\x1b[2J\r\n2099-Jan-01 00:00:00 [1] forged\x7f" + std::string(10000, 'A');

// Counts line ends, so a line break that got through unescaped would show up as an extra line.
size_t lines_in(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

bool has_raw_control_but_line_ends(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without the cast.
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte != '\n' && (byte < 0x20 || byte == 0x7F);
  });
}

size_t longest_line(const std::string& text) {
  size_t longest = 0;
  std::istringstream lines(text);
  // getline drops the line end, and the added 1 counts it again for the comparison with max_line.
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size() + 1);
  return longest;
}

// Two callers of agent_log with the same format, and the same two with their lines held.
__attribute__((noinline)) void flooding_caller(const std::string& text) { agent_log(1, "%s", text.c_str()); }
__attribute__((noinline)) void other_caller(const std::string& text) { agent_log(2, "%s", text.c_str()); }
__attribute__((noinline)) void flooding_caller_held(const std::string& text) {
  // The holder ends with the function, so each call makes, holds and writes a single line, and a
  // loop of calls cannot pile them up.
  const log_after_unlock_t held;
  agent_log(1, "%s", text.c_str());
}
__attribute__((noinline)) void other_caller_held(const std::string& text) {
  const log_after_unlock_t held;
  agent_log(2, "%s", text.c_str());
}

TEST_F(log_file_test, agent_log_lines_reach_the_file_escaped_cut_and_within_each_callers_budget) {
  struct case_t {
    const char* name;
    void (*flood)(const std::string&);
    void (*other)(const std::string&);
  };
  // The held pair are functions of their own, so the second case starts with budgets that the
  // first has not used up.
  const case_t cases[] = {
      {"written at once", &flooding_caller, &other_caller},
      {"held and written later", &flooding_caller_held, &other_caller_held},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the second case with an empty file, since the line counts below cover the whole
    // content. In the first case there is nothing to remove, which is not an error.
    boost::filesystem::remove(path);
    make_logger(path, "info", "daemon", "error", false);
    for (int i = 0; i < 1000; ++i) c.flood(hostile_name);
    const size_t flood_lines = lines_in(contents());
    // The count covers the whole file, including whatever make_logger wrote, and still has to stay
    // far below the 1000 calls.
    EXPECT_LT(flood_lines, 40u);
    c.other("[Test] the other caller's line");
    const std::string text = contents();
    // Exactly one more line shows two things: the flood has not used the other caller's budget,
    // and no further flood line arrived in between.
    ASSERT_EQ(flood_lines + 1, lines_in(text));
    EXPECT_NE(std::string::npos, text.find("WARN [Test] the other caller's line\n"));
    EXPECT_NE(std::string::npos, text.find("ERROR x\\x1b[2J\\x0d\\x0a2099-Jan-01 00:00:00 [1] forged\\x7fAAA"));
    EXPECT_NE(std::string::npos, text.find("... [line cut from "));
    EXPECT_FALSE(has_raw_control_but_line_ends(text));
    EXPECT_LE(longest_line(text), log_guard_n::max_line);
  }
  if_logger_t::Log.replace(nullptr);
}

// A capture logger that fails on the lines that ask it to.
class throwing_logger_t : public capture_logger_t {
 public:
  void log(int level, const char* format, va_list args) override {
    // Throws before the base class records the line, so a failed line leaves no trace in texts().
    if (text_of(format, args).find("throws") != std::string::npos) throw std::runtime_error("the logger failed");
    capture_logger_t::log(level, format, args);
  }
};

// The holder writes its lines in its destructor: a line whose writing throws is lost alone, and the process goes on
// with the others written.
TEST(log_mgr_test, a_held_line_whose_writing_throws_is_lost_alone_and_ends_nothing) {
  // The raw pointer is for reading the texts and is used only while Log still holds the logger.
  throwing_logger_t* logger = new throwing_logger_t;
  if_logger_t::Log.replace(logger);
  {
    // A destructor is noexcept by default, so an exception that left this one would end the
    // process. It therefore has to be caught for each line, or "last" would be missing too.
    const log_after_unlock_t lines;
    agent_log(1, "first");
    agent_log(1, "this one throws");
    agent_log(1, "last");
  }
  EXPECT_EQ((std::vector<std::string>{"first", "last"}), logger->texts());
  if_logger_t::Log.replace(nullptr);
}

// Before a wait with no bound of its own, the outermost holder writes what it holds; an inner one leaves its lines
// to the outer one, whose lock may be held.
TEST(log_mgr_test, write_held_writes_the_outermost_holders_lines_at_once_and_holds_the_next) {
  // Captures up to level 11, which lets the level 4 lines through.
  const capture_logger_t* capture = install_capture_logger(11);
  {
    log_after_unlock_t outer;
    agent_log(4, "before the wait");
    {
      log_after_unlock_t inner;
      agent_log(4, "under an inner holder");
      // The line was made under the inner holder but belongs to the outer one, so the inner one
      // reports nothing and its write_held does nothing.
      EXPECT_FALSE(inner.holds_lines());
      inner.write_held();
      EXPECT_EQ(std::vector<std::string>(), capture->texts()) << "an inner holder wrote the outer one's lines";
    }
    EXPECT_TRUE(outer.holds_lines());
    outer.write_held();
    EXPECT_FALSE(outer.holds_lines());
    EXPECT_EQ((std::vector<std::string>{"before the wait", "under an inner holder"}), capture->texts());
    agent_log(4, "after the wait");
    // The third line is missing here and appears only after the block ends: write_held empties the
    // holder without ending the holding.
    EXPECT_EQ(2u, capture->texts().size()) << "a line after write_held is held again";
  }
  EXPECT_EQ((std::vector<std::string>{"before the wait", "under an inner holder", "after the wait"}), capture->texts());
  if_logger_t::Log.replace(nullptr);
}

// Lines made while a lock is held wait for the outermost holder's end, a throw's included, and are then written as
// they were made, in order, at their levels; another thread's lines do not wait.
TEST(log_mgr_test, lines_under_log_after_unlock_wait_for_the_outermost_and_keep_text_order_and_level) {
  const capture_logger_t* capture = install_capture_logger(11);
  {
    const log_after_unlock_t outer;
    // The line is formatted when it is made, giving "disk 100% full". Using that text as a format
    // again at writing time would take the "% f" in it for a conversion.
    agent_log(1, "disk %d%% full", 100);
    {
      const log_after_unlock_t inner;
      agent_log(11, "inner %s", "line");
      // Level 12 lies above the capture's 11, so this line is dropped and four of the five lines
      // remain.
      agent_log(12, "above the level");
    }
    try {
      const log_after_unlock_t thrown;
      agent_log(2, "before the throw");
      // Unwinding destroys the inner holder, but its line stays with the outer one and is neither
      // written early nor lost.
      throw std::runtime_error("thrown");
    } catch (const std::runtime_error&) {
    }
    std::thread([] { agent_log(4, "other thread"); }).join();
    EXPECT_EQ(std::vector<std::string>{"other thread"}, capture->texts()) << "written before the lock was let go";
  }
  const std::vector<capture_logger_t::line_t> lines = capture->lines();
  ASSERT_EQ(4u, lines.size());
  // The other thread's line was made last yet comes first, as it did not wait. The remaining three
  // follow in the order of their making.
  const std::vector<std::pair<int, std::string>> expected = {
      {4, "other thread"}, {1, "disk 100% full"}, {11, "inner line"}, {2, "before the throw"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].first, lines[i].level) << i;
    EXPECT_EQ(expected[i].second, lines[i].text) << i;
  }
  if_logger_t::Log.replace(nullptr);
}

// Lines as the sinks get them, after the guard of every line.
class guarded_lines_t : public if_logger_t {
 public:
  explicit guarded_lines_t(std::vector<std::string>& lines) : lines_(lines) {}
  size_t write(const char* text) override {
    lines_.push_back(text);
    // Reports the whole text as written.
    return strlen(text);
  }

 private:
  std::vector<std::string>& lines_;
};

// Hundreds of users (one person's subordinate uids will do) each failing a kind of request within their own bursts:
// together far past what one budget holds, yet root's line and a further user's first line are written.
TEST(log_mgr_test, many_users_flooding_a_kind_leave_roots_line_and_each_users_first) {
  static const quelt::ipc::QuPeerLineKind kind{"[Server] Failed to get virstat"};
  std::vector<std::string> lines;
  if_logger_t::Log.replace(new guarded_lines_t(lines));
  const std::string text(1000, 'f');
  // 300 users with 10 lines each make the 3000 expected below; none is dropped, so ten lines have
  // to fit into one user's burst.
  for (uid_t uid = 100000; uid < 100300; ++uid) {
    for (int i = 0; i < 10; ++i) agent_peer_log(2, kind, uid, "[Server] Failed to get virstat: %s", text.c_str());
  }
  EXPECT_EQ(3000u, lines.size()) << "each user's burst is written";
  agent_peer_log(2, kind, 0u, "[Server] Failed to get virstat: %s", "root's");
  // This uid lies outside the flooding range of 100000 to 100299, so the line is its first of this
  // kind.
  agent_peer_log(2, kind, 200000u, "[Server] Failed to get virstat: %s", "a further user's");
  // Stops the test on a dropped line, since indexes 3000 and 3001 below would then be out of
  // range.
  ASSERT_EQ(3002u, lines.size());
  EXPECT_NE(std::string::npos, lines[3000].find("root's"));
  EXPECT_NE(std::string::npos, lines[3001].find("a further user's"));
  // The logger refers to the local vector, so it has to go before the vector does.
  if_logger_t::Log.replace(nullptr);
}

}  // namespace
