/*
 * Drives file_logger_t against real files in scratch directories and judges it by what is left on
 * disk: file names, modes, sizes and message texts. A typical test seeds or removes a log, runs a
 * logger in an inner block, and reads the results after the block, because the destructor closes
 * the file and waits for packing. The readers strip line headers so that texts can be compared
 * exactly, and packed copies are checked with the external gzip program. Some tests replace the
 * process-wide logger, through which a failed init is reported, so they must install it before
 * calling init.
 */
#include "kern/file_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_logger.h"
#include "tests/kern/file_layer_support.h"

namespace {

using file_layer_test::exists;
using file_layer_test::read_bytes;
using file_layer_test::temp_dir_t;
using file_layer_test::write_bytes;

// Compared as a whole string, so the version and build in it must match what the logger writes
// when it opens a file.
const char opened_line[] =
    "[Logger] Logfile has been opened by Quelt Unix Control Agent Version 6.0.2.4 Build 1310221701";

// A missing file gives an empty vector, not an error, so callers that use back() or an index
// depend on the file having lines.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The 9 is the length of "] noname ", so the result starts right behind the header. A line without
// a header comes back whole, which lets seeded plain text such as "earlier line" be compared in
// the same way.
std::string message_of(const std::string& line) {
  const size_t name_end = line.find("] noname ");
  return name_end == std::string::npos ? line : line.substr(name_end + 9);
}

std::vector<std::string> messages_of(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(path)) out.push_back(message_of(line));
  return out;
}

// The path goes into single quotes for the shell, so it must not contain one itself. system()
// yields 0 only when gzip ran and accepted the whole stream, checksum included.
bool gzip_accepts(const std::string& path) {
  const std::string command = "gzip -t '" + path + "' 2>/dev/null";
  return system(command.c_str()) == 0;
}

// Chunks are appended by length, so zero bytes survive. If the pipe cannot be opened the result is
// empty, which the callers' content checks then turn into a failure.
std::string gunzip(const std::string& path) {
  const std::string command = "gzip -dc '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  for (size_t n; pipe && (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) out.append(chunk, n);
  if (pipe) pclose(pipe);
  return out;
}

// Every line of the test is 100 bytes of message, so sizes are easy to reason about.
std::string hundred_bytes(int number) {
  std::string text = "line " + std::to_string(number) + " ";
  text.resize(100, 'x');
  return text;
}

// Logs hundred_bytes(0) to hundred_bytes(count - 1) through a file logger on path, closed again at the end; false
// when the logger does not open.
bool log_hundred_byte_messages(const std::string& path, const char* rotation, int count) {
  // Local on purpose: its destructor has run by the time the caller looks at the directory, so no
  // copy is still being packed.
  file_logger_t logger;
  if (!logger.init(path, rotation)) return false;
  for (int i = 0; i < count; ++i) logger.info("%s", hundred_bytes(i).c_str());
  return true;
}

// Only a dot in the last path component starts an extension, and both kinds of slash end a
// directory: "/var/log.d/agent" gets its number at the end. A dot that is the very first character
// of the whole path does not count either, so ".agent" becomes ".agent.1", while "/var/log/.agent"
// becomes "/var/log/.1.agent".
TEST(file_logger, rotated_names_put_the_number_before_the_extension) {
  struct case_t {
    std::string path;
    unsigned number;
    bool compressed;
    std::string expected;
  };
  const case_t cases[] = {
      {"/var/log/agent.log", 1, false, "/var/log/agent.1.log"},
      {"/var/log/agent.log", 1, true, "/var/log/agent.1.log.dz"},
      {"/var/log/agent", 2, false, "/var/log/agent.2"},
      {"/var/log/.agent", 1, false, "/var/log/.1.agent"},
      {"/var/log.d/agent", 3, true, "/var/log.d/agent.3.dz"},
      {"c:\\logs.d\\agent", 1, false, "c:\\logs.d\\agent.1"},
      {".agent", 1, false, ".agent.1"},
      {"a.b.c", 10, false, "a.b.10.c"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.expected, file_logger_t::rotated_name(c.path, c.number, c.compressed));
  }
}

TEST(file_logger, rotation_texts_and_what_they_mean) {
  // Periods are counted in ticks of ten nanoseconds: 360000000000 ticks in an hour are 100000000
  // in a second.
  const d_int64_t mib = 1048576, hour = 360000000000LL, day = 24 * hour, week = 7 * day;
  struct case_t {
    std::string text;
    bool valid;
    d_uint32_t keep;
    bool compress;
    d_int64_t size_limit;
    d_int64_t period;
  };
  // A size limit of -1 means no limit and a period of 0 means no timed rotation. A zero or empty
  // field takes a default: 10 files, 10 MiB, or one unit when a time letter follows, so "4,0w" is
  // one week. A plain size too large for 64 bits turns into no limit, but a period that overflows,
  // such as 1000000000w, makes the text invalid. The keep count ends at 9999, and its suffix must
  // be a small p or z, though unit letters may have either case.
  const case_t cases[] = {
      {"none", true, 10, true, -1, 0},
      {"NoNe", true, 10, true, -1, 0},
      {"", true, 10, true, -1, 0},
      {"10,10m", true, 10, true, 10 * mib, 0},
      {"5p,1D", true, 5, false, -1, day},
      {"3,500k", true, 3, true, 512000, 0},
      {"0,0", true, 10, true, 10 * mib, 0},
      {",", true, 10, true, 10 * mib, 0},
      {"2z,3G", true, 2, true, 3LL * 1073741824, 0},
      {"4,2M", true, 4, true, 2 * mib, 0},
      {"4,2h", true, 4, true, -1, 2 * hour},
      {"4,0w", true, 4, true, -1, week},
      {"4,3000g", true, 4, true, 3000LL * 1073741824, 0},
      {"4,-1", true, 4, true, -1, 0},
      {"4,-1D", true, 4, true, -1, 0},
      {"4,99999999999999999999", true, 4, true, -1, 0},
      {"10x,1m", false, 0, false, 0, 0},
      {"10,1q", false, 0, false, 0, 0},
      {"10P,1m", false, 0, false, 0, 0},
      {"10;1m", false, 0, false, 0, 0},
      {"10", false, 0, false, 0, 0},
      {"10,1mb", false, 0, false, 0, 0},
      {"9999,1m", true, 9999, true, mib, 0},
      {"10000,1m", false, 0, false, 0, 0},
      {"11611111,1D", false, 0, false, 0, 0},
      {"99999999999,1m", false, 0, false, 0, 0},
      {"4,1000000000w", false, 0, false, 0, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    temp_dir_t dir;
    capture_logger_t* capture = install_capture_logger(12);
    file_logger_t logger;
    EXPECT_EQ(c.valid, logger.init(dir / "agent.log", c.text));
    // A rejected rotation text must be noticed before the file is opened, so no empty log is left
    // behind.
    EXPECT_EQ(c.valid, exists(dir / "agent.log"));
    if (!c.valid) {
      // The whole list is compared, so a second message would fail the test too. The remaining
      // columns of an invalid case are fillers and are skipped.
      EXPECT_EQ(std::vector<std::string>{"Invalid logs rotation \"" + c.text + "\""}, capture->texts());
      continue;
    }
    EXPECT_EQ(c.keep, logger.keep_count());
    EXPECT_EQ(c.compress, logger.compress());
    EXPECT_EQ(c.size_limit, logger.size_limit());
    EXPECT_EQ(c.period, logger.period());
  }
}

// The earlier line carries no stamp and must survive untouched, with the opening line put behind
// it. "NONE" also shows that the word is matched without regard to case.
TEST(file_logger, without_rotation_the_file_is_appended_to) {
  temp_dir_t dir;
  write_bytes(dir / "agent.log", "earlier line\n");
  {
    file_logger_t logger;
    ASSERT_TRUE(logger.init(dir / "agent.log", "NONE"));
    logger.info("new line");
  }
  const std::vector<std::string> messages = messages_of(dir / "agent.log");
  EXPECT_EQ((std::vector<std::string>{"earlier line", opened_line, "new line"}), messages);
}

TEST(file_logger, a_file_that_cannot_be_opened_is_reported_through_the_process_logger) {
  temp_dir_t dir;
  capture_logger_t* capture = install_capture_logger(12);
  file_logger_t logger;
  // The parent directory does not exist and init must not create it, which is what produces errno
  // 2.
  EXPECT_FALSE(logger.init(dir / "missing/agent.log", "none"));
  const std::vector<capture_logger_t::line_t> lines = capture->lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(1, lines[0].level);
  EXPECT_EQ("Cannot open logfile \"" + (dir / "missing/agent.log") + "\" because of No such file or directory (errno=2)",
            lines[0].text);
}

TEST(file_logger, size_rotation_keeps_the_current_file_and_numbered_gzip_copies) {
  temp_dir_t dir;
  const std::string path = dir / "agent.log";
  // Sixty lines are over 6000 bytes, several times the 1k limit, so more copies are made than may
  // stay. The keep count of 3 includes the current file, which leaves two numbered copies.
  ASSERT_TRUE(log_hundred_byte_messages(path, "3,1k", 60));
  EXPECT_EQ((std::set<std::string>{"agent.log", "agent.1.log.dz", "agent.2.log.dz"}), dir.entries());
  for (const char* name : {"agent.1.log.dz", "agent.2.log.dz"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(gzip_accepts(dir / name));
  }
  const std::string newest_copy = gunzip(dir / "agent.1.log.dz");
  // The announcement is written before the file is moved away, so it ends up in the newest copy
  // and not in the new file. It quotes the limit as it was typed, "1k", not as 1024.
  EXPECT_NE(std::string::npos, newest_copy.find("[Logger] Logfile has grown over \"1k\" limit, rotating..."));
  const std::vector<std::string> current = messages_of(path);
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(opened_line, current[0]);
  EXPECT_EQ(hundred_bytes(59), current.back());
}

TEST(file_logger, nothing_is_lost_across_rotations_of_plain_copies) {
  temp_dir_t dir;
  const std::string path = dir / "agent.log";
  // A keep count of 100 is far more than about 100 lines at 2k per file need, so no copy is
  // dropped for age and a missing line means a real loss.
  ASSERT_TRUE(log_hundred_byte_messages(path, "100p,2k", 100));
  std::vector<std::string> all;
  // Numbers grow with age, so counting down and reading the current file last restores the order
  // of writing.
  for (int n = 100; n >= 1; --n) {
    const std::string copy = file_logger_t::rotated_name(path, n, false);
    if (!exists(copy)) continue;
    for (const std::string& message : messages_of(copy)) all.push_back(message);
  }
  for (const std::string& message : messages_of(path)) all.push_back(message);
  std::vector<std::string> user_lines;
  // The logger's own lines, opening and rotation notices, differ in number with each rotation;
  // they start with "[Logger]", 8 characters, and are left out of the count.
  for (const std::string& message : all)
    if (message.compare(0, 8, "[Logger]") != 0) user_lines.push_back(message);
  ASSERT_EQ(100u, user_lines.size());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(hundred_bytes(i), user_lines[i]);
  EXPECT_FALSE(exists(file_logger_t::rotated_name(path, 1, true)));
}

// With only the current file allowed, rotation has to empty it in place. The 25 lines are more
// than 2500 bytes, so a size below 2048 proves that it was cut, and the last line shows that
// logging went on afterwards.
TEST(file_logger, keep_count_one_truncates_and_keeps_no_copy) {
  temp_dir_t dir;
  const std::string path = dir / "agent.log";
  ASSERT_TRUE(log_hundred_byte_messages(path, "1,1k", 25));
  EXPECT_EQ(std::set<std::string>{"agent.log"}, dir.entries());
  EXPECT_LT(file_layer_test::read_bytes(path).size(), 2048u);
  EXPECT_EQ(hundred_bytes(24), messages_of(path).back());
}

// Builds the header in local time, the form in which the logger stamps its lines. tm_year counts
// from 1900 and tm_mon from 0, hence the additions.
std::string stamp_of_local(time_t when) {
  struct tm local;
  localtime_r(&when, &local);
  // Room for any int in each field, so that no build warns of a cut.
  char text[128];
  snprintf(text, sizeof(text), "%04d%02d%02d.%02d%02d%02d.00 inf [    1 00001] noname  old line\n",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// The seeded file has just been written, so its modification time is today; only the stamp at its
// head says yesterday. The logger must therefore take the start of the period from the first line.
TEST(file_logger, daily_rotation_of_a_file_begun_yesterday_happens_at_the_first_write) {
  struct case_t {
    std::string rotation;
    bool compressed;
  };
  const case_t cases[] = {{"5p,1D", false}, {"5,1D", true}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.rotation);
    temp_dir_t dir;
    const std::string path = dir / "agent.log";
    write_bytes(path, stamp_of_local(time(nullptr) - 86400));
    {
      file_logger_t logger;
      ASSERT_TRUE(logger.init(path, c.rotation));
      logger.info("today");
    }
    const std::string copy = file_logger_t::rotated_name(path, 1, c.compressed);
    ASSERT_TRUE(exists(copy));
    if (c.compressed) {
      EXPECT_TRUE(gzip_accepts(copy));
    }
    std::istringstream old_content(c.compressed ? gunzip(copy) : read_bytes(copy));
    std::vector<std::string> old_copy;
    for (std::string line; std::getline(old_content, line);) old_copy.push_back(line);
    // At least three lines: the seeded one, the opening line added by init, and the rotation
    // notice. The rotation thus comes after opening, at the first message, and "today" goes to the
    // new file.
    ASSERT_GE(old_copy.size(), 3u);
    EXPECT_NE(std::string::npos, old_copy[0].find("old line"));
    EXPECT_EQ("[Logger] Logfile has grown over \"1D\" limit, rotating...", message_of(old_copy.back()));
    EXPECT_EQ((std::vector<std::string>{opened_line, "today"}), messages_of(path));
  }
}

TEST(file_logger, daily_rotation_of_a_file_begun_today_waits_for_midnight) {
  temp_dir_t dir;
  const std::string path = dir / "agent.log";
  {
    file_logger_t logger;
    ASSERT_TRUE(logger.init(path, "5p,1D"));
    logger.info("today");
  }
  EXPECT_EQ(std::set<std::string>{"agent.log"}, dir.entries());
}

// Periods of centuries put the next boundary near or past the end of the tick range; computing it must not overflow
// (the sanitizer build stops on a signed overflow) and a boundary past the range never comes.
TEST(file_logger, periods_of_centuries_never_rotate_and_never_overflow) {
  // 152000 weeks are about 9.193e18 ticks, just under the 64-bit maximum of about 9.223e18. The
  // period itself fits, but less than ten years of room is left for adding it to a point in time.
  for (const char* rotation : {"5,50000w", "5,82672w", "5,152000w"}) {
    SCOPED_TRACE(rotation);
    temp_dir_t dir;
    const std::string path = dir / "agent.log";
    {
      file_logger_t logger;
      ASSERT_TRUE(logger.init(path, rotation));
      logger.info("now");
    }
    EXPECT_EQ(std::set<std::string>{"agent.log"}, dir.entries());
    EXPECT_EQ((std::vector<std::string>{opened_line, "now"}), messages_of(path));
  }
}

// The head of an existing log is outside input: a damaged or hand-edited log may begin with any digits. A stamp that
// is no real time is ignored, so the file is not rotated as if it had been begun at whatever time its fields would
// carry over to (month 13 of 2020 is January 2021), and a stamp far past the tick range does not overflow the
// computation of the next rotation (the sanitizer build stops on a signed overflow). Real times still count.
TEST(file_logger, a_log_head_stamp_that_is_no_real_time_is_ignored) {
  struct case_t {
    const char* rotation;
    const char* head;
    bool rotates;
  };
  // Most rejected heads break a single field: month 13, day 32 or 0, February 30, February 29
  // outside a leap year, hour 24, minute or second 60, or a sign among the digits. The last two
  // rows are the counterpart: a true leap day and the second day of year 1 are real times long
  // past, so the daily rotation is due at once.
  const case_t cases[] = {
      {"5p,1D", "20201301.000000.00", false},
      {"5p,1D", "20200132.000000.00", false},
      {"5p,1D", "20200230.000000.00", false},
      {"5p,1D", "20210229.000000.00", false},
      {"5p,1D", "20200100.000000.00", false},
      {"5p,1D", "20200101.240000.00", false},
      {"5p,1D", "20200101.006000.00", false},
      {"5p,1D", "20200101.000060.00", false},
      {"5p,1D", "2020-101.000000.00", false},
      {"5p,1D", "-0010101.000000.00", false},
      {"5p,1H", "00000101.000000.00", false},
      {"151p,22507880H", "9991232.35959.99d", false},
      {"5p,1D", "99991231.235959.99", false},
      {"5p,1D", "20200229.235959.99", true},
      {"5p,1D", "00010102.000000.00", true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::string(c.rotation) + " " + c.head);
    temp_dir_t dir;
    const std::string path = dir / "agent.log";
    write_bytes(path, std::string(c.head) + " inf [    1 00001] noname  old line\n");
    {
      file_logger_t logger;
      ASSERT_TRUE(logger.init(path, c.rotation));
      logger.info("now");
    }
    if (c.rotates) {
      EXPECT_EQ((std::set<std::string>{"agent.1.log", "agent.log"}), dir.entries());
      EXPECT_EQ((std::vector<std::string>{opened_line, "now"}), messages_of(path));
    } else {
      EXPECT_EQ(std::set<std::string>{"agent.log"}, dir.entries());
      // The old line, the opening line and "now" all share one file when no rotation took place.
      EXPECT_EQ(3u, messages_of(path).size());
      EXPECT_EQ("now", messages_of(path).back());
    }
  }
}

TEST(file_logger, a_log_file_removed_from_outside_is_created_again) {
  temp_dir_t dir;
  const std::string path = dir / "agent.log";
  file_logger_t logger;
  ASSERT_TRUE(logger.init(path, "none"));
  logger.info("before");
  ASSERT_EQ(0, unlink(path.c_str()));
  // Lets more than a second pass between the removal and the next write; what a sooner write would
  // do is not covered here.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  logger.info("after");
  // The logger is still open at this point, so the lines must have reached the file by the time
  // info() returned. "before" went with the removed file.
  EXPECT_EQ((std::vector<std::string>{opened_line,
                                      "[Logger] Log file was suddenly lost (removed outside software?) and re-created",
                                      "after"}),
            messages_of(path));
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the new file must have mode 0640.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0640u & ~mask, file_layer_test::mode_of(path));
}

TEST(file_logger, its_own_lines_take_the_process_loggers_style_but_leave_its_runs_alone) {
  temp_dir_t dir;
  const int process_fd = open((dir / "process.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
  ASSERT_GE(process_fd, 0);
  fd_logger_t* process_logger = new fd_logger_t(process_fd);
  if_logger_t::Log.replace(process_logger);
  // The process logger's last line is made identical to the opening line of the file loggers that
  // follow. If those went through its tracking of repeated lines, process.log could hold something
  // other than the two lines expected below.
  process_logger->info("%s", opened_line);
  for (int round = 0; round < 2; ++round) {
    file_logger_t logger;
    ASSERT_TRUE(logger.init(dir / "agent.log", "none"));
  }
  process_logger->info("process line");
  // Takes the process logger out of use before its file is read; process_logger must not be used
  // after this.
  if_logger_t::Log.replace(nullptr);
  EXPECT_EQ((std::vector<std::string>{opened_line, "process line"}), messages_of(dir / "process.log"));
  EXPECT_EQ((std::vector<std::string>{opened_line, opened_line}), messages_of(dir / "agent.log"));
}

// Keeps each report as "level:text", so that a test can check the number, severity and wording of
// reports together.
class recording_handler_t : public if_logger_error_t {
 public:
  void on_logger_error(if_logger_t*, int level, const std::string& error) override {
    calls.push_back(std::to_string(level) + ":" + error);
  }
  std::vector<std::string> calls;
};

TEST(file_logger, lines_are_dropped_and_reported_once_while_the_file_cannot_be_reopened) {
  temp_dir_t dir;
  const std::string folder = dir / "logs";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  const std::string path = folder + "/agent.log";
  file_logger_t logger;
  recording_handler_t handler;
  logger.add_key(&handler);
  ASSERT_TRUE(logger.init(path, "none"));
  ASSERT_EQ(0, unlink(path.c_str()));
  // With the directory gone as well, creating the file again must fail, unlike in the test where
  // only the file was removed.
  ASSERT_EQ(0, rmdir(folder.c_str()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  logger.info("lost 1");
  logger.info("lost 2");
  logger.info("lost 3");
  // A direct write reports the loss by returning 0 bytes. Like the second and third message, it
  // must not call the handler again.
  EXPECT_EQ(0u, logger.write("direct\n"));
  ASSERT_EQ(1u, handler.calls.size());
  EXPECT_EQ(0u, handler.calls[0].find("0:cannot reopen log file because of ")) << handler.calls[0];
  EXPECT_FALSE(exists(folder));
}

// 3 GiB is 3221225472, which a signed 32-bit counter would hold as -1073741824, so a size limit
// would never seem to be reached.
TEST(file_logger, size_counter_is_64_bit_for_files_past_2_gib) {
  temp_dir_t dir;
  const std::string path = dir / "agent.log";
  const off_t three_gib = 3LL << 30;
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, three_gib));  // sparse: no disk space is used
    close(fd);
  }
  {
    file_logger_t logger;
    ASSERT_TRUE(logger.init(path, "none"));
    // Strictly greater, because the opening line has been added behind the existing content.
    EXPECT_GT(logger.current_size(), static_cast<d_int64_t>(three_gib));
  }
  {
    file_logger_t logger;
    // The file is already over 2 GiB when opened, so the first message rotates it. The p keeps the
    // copy plain, which spares the test from packing 3 GiB and lets stat show its size.
    ASSERT_TRUE(logger.init(path, "2p,2g"));
    logger.info("over the limit");
  }
  struct stat copy;
  ASSERT_EQ(0, stat(file_logger_t::rotated_name(path, 1, false).c_str(), &copy));
  EXPECT_GT(copy.st_size, three_gib);
  EXPECT_EQ((std::vector<std::string>{opened_line, "over the limit"}), messages_of(path));
}

TEST(file_logger, destruction_waits_for_the_packing_job_and_leaves_a_complete_copy) {
  temp_dir_t dir;
  const std::string path = dir / "agent.log";
  const std::string bulk = file_layer_test::incompressible(3 << 20);
  std::string hex;
  // Takes the low four bits of a byte as one hex digit, giving 1048576 characters without line
  // breaks that still compress poorly, so packing has real work left when the logger is destroyed.
  for (size_t i = 0; i < bulk.size() / 3; ++i) hex += "0123456789abcdef"[static_cast<unsigned char>(bulk[i]) & 15];
  const size_t chunk = 4096;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      file_logger_t logger;
      ASSERT_TRUE(logger.init(path, "3,1m"));
      // A megabyte in lines within the cut of a line, at a tracing level, which no call site's budget limits.
      logger.set_level(5);
      for (size_t at = 0; at < hex.size(); at += chunk) logger.trace("%s", hex.substr(at, chunk).c_str());
      logger.info("rotate now");
    }
    // The plain copy is the input of the packing job and goes away once the packed one is
    // complete. Finding it here would mean that the destructor returned too early.
    EXPECT_FALSE(exists(file_logger_t::rotated_name(path, 1, false)));
    ASSERT_TRUE(gzip_accepts(file_logger_t::rotated_name(path, 1, true)));
    // The rotation comes within the megabyte: the copy holds what the file held then, the file the rest, and so
    // every line of the round is in one or the other, in order.
    std::string held = gunzip(file_logger_t::rotated_name(path, 1, true));
    for (const std::string& line : lines_of(path)) held += line + "\n";
    // Each search starts behind the previous find, so order is checked along with presence. The
    // directory is shared by the rounds, and lines left over from the round before may stand at
    // the head of the copy; the search passes over them.
    size_t from = 0;
    for (size_t at = 0; at < hex.size(); at += chunk) {
      const size_t found = held.find(hex.substr(at, chunk), from);
      ASSERT_NE(std::string::npos, found) << "the line at " << at << " is in neither the copy nor the file";
      from = found + std::min(chunk, hex.size() - at);
    }
  }
}

TEST(file_logger, packing_lines_go_to_the_file_when_the_copy_cannot_be_made) {
  temp_dir_t dir;
  const std::string path = dir / "agent.log";
  const std::string target = file_logger_t::rotated_name(path, 1, true);
  // A directory of that name makes creating the packed file fail, whatever the permissions of the
  // user who runs the test.
  ASSERT_EQ(0, mkdir(target.c_str(), 0755));  // a directory where the packed copy should go
  {
    file_logger_t logger;
    ASSERT_TRUE(logger.init(path, "2,1k"));
    // Twelve lines are at least 1212 bytes, enough to pass the 1k limit and start a packing job.
    for (int i = 0; i < 12; ++i) logger.info("%s", hundred_bytes(i).c_str());
  }
  // When packing fails the plain copy must stay, as it is then the only place that holds the
  // rotated lines.
  EXPECT_TRUE(exists(file_logger_t::rotated_name(path, 1, false)));
  bool reported = false;
  for (const std::string& message : messages_of(path))
    reported = reported || message.find("[Logger] Cannot create file \"" + target + "\" because of ") == 0;
  // The failure is looked for in the new current file, and only after the logger is gone, since
  // the packing job may report it late.
  EXPECT_TRUE(reported);
}

}  // namespace
