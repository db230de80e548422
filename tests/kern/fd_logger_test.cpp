/*
 * Tests the logger that writes lines to a file descriptor: line layout, folding of repeated
 * messages, error reports and writes from several threads. log_file_t supplies the descriptor, and
 * the tests read the same file back through its path. Where the last line depends on the end of
 * the logger, it lives in an inner block, because its destructor still writes a pending repeat
 * line. after_stamp and message_of cut off the parts of a line that differ between runs.
 */
#include "kern/fd_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kern/kernel.h"

namespace {

// A scratch file that an fd logger writes to.
class log_file_t {
 public:
  log_file_t() {
    std::string pattern = std::string(QUELT_TEST_BINARY_DIR) + "/fd_logger_test_XXXXXX";
    // mkstemp overwrites the X characters with the name it chose, so it needs writable storage and
    // the path can be kept only after the call.
    fd_ = mkstemp(&pattern[0]);
    path_ = pattern;
  }
  ~log_file_t() {
    ::close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  // The stream opens the file anew and has its own position, so reading here does not move the
  // place where the logger writes.
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The seek moves the shared write position to the end of the file.
  off_t size() const { return lseek(fd_, 0, SEEK_END); }

 private:
  int fd_;
  std::string path_;
};

// A line shorter than this makes substr in after_stamp throw.
const size_t stamp_length = 18;

// The part of a line after its time stamp: tag, process, thread, name and message.
std::string after_stamp(const std::string& line) { return line.substr(stamp_length); }

// The searched text is 9 characters long, hence the 9 added to its position. It counts on a thread
// without a published name. A line without this text comes back whole, so a failed comparison
// shows it.
std::string message_of(const std::string& line) {
  const size_t name_end = line.find("] noname ");
  return name_end == std::string::npos ? line : line.substr(name_end + 9);
}

// The two vectors grow together, so the same index in both belongs to one report.
class recording_handler_t : public if_logger_error_t {
 public:
  void on_logger_error(if_logger_t*, int level, const std::string& error) override {
    levels.push_back(level);
    errors.push_back(error);
  }
  std::vector<int> levels;
  std::vector<std::string> errors;
};

TEST(fd_logger, writes_to_standard_error_unless_told_otherwise) {
  fd_logger_t logger;
  EXPECT_EQ(2, logger.descriptor());
  EXPECT_EQ(4, logger.get_level());
}

TEST(fd_logger, line_is_header_message_and_newline) {
  log_file_t file;
  {
    fd_logger_t logger(file.fd());
    logger.warning("disk %s at %d%%", "sda", 93);
  }
  const std::vector<std::string> lines = file.lines();
  ASSERT_EQ(1u, lines.size());
  char expected[128];
  // The thread number is cut to its last five digits and padded with zeros, so 1234567 would print
  // as 34567.
  snprintf(expected, sizeof(expected), " wrn [%5lu %05lu] noname disk sda at 93%%",
           static_cast<unsigned long>(getpid()), get_lwp_id() % 100000);
  EXPECT_EQ(expected, after_stamp(lines[0]));
}

TEST(fd_logger, identical_messages_fold_into_one_repeat_line_under_the_last_header) {
  log_file_t file;
  {
    fd_logger_t logger(file.fd());
    // The first text is written at once and the next two are only counted. The different text ends
    // the run, so the repeat line goes out before it, and its count of 3 includes the first
    // occurrence.
    logger.error("same");
    logger.warning("same");
    logger.notice("same");
    logger.info("other");
  }
  const std::vector<std::string> lines = file.lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(" ERR [", lines[0].substr(stamp_length, 6));
  EXPECT_EQ("same", message_of(lines[0]));
  // The repeat line carries the third occurrence's header: its tag is the notice tag.
  EXPECT_EQ(" ntc [", lines[1].substr(stamp_length, 6));
  EXPECT_EQ("[Logger] Last message repeated 3 times", message_of(lines[1]));
  EXPECT_EQ(" inf [", lines[2].substr(stamp_length, 6));
  EXPECT_EQ("other", message_of(lines[2]));
}

TEST(fd_logger, destroying_the_logger_during_a_run_writes_the_repeat_line) {
  log_file_t file;
  {
    fd_logger_t logger(file.fd());
    for (int i = 0; i < 4; ++i) logger.info("tick");
  }
  const std::vector<std::string> lines = file.lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("tick", message_of(lines[0]));
  EXPECT_EQ("[Logger] Last message repeated 4 times", message_of(lines[1]));
}

TEST(fd_logger, a_first_empty_message_folds_into_the_initial_state) {
  log_file_t file;
  {
    fd_logger_t logger(file.fd());
    // A new logger behaves as if its last message had been empty, so this one already counts as
    // the second and nothing is written until "next" arrives.
    logger.info("%s", "");
    logger.info("next");
  }
  const std::vector<std::string> lines = file.lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("[Logger] Last message repeated 2 times", message_of(lines[0]));
  EXPECT_EQ("next", message_of(lines[1]));
}

TEST(fd_logger, closed_descriptor_writes_nothing_and_reports_nothing) {
  fd_logger_t logger(-1);
  recording_handler_t handler;
  logger.add_key(&handler);
  // A descriptor of -1 drops the line without calling the handler, unlike an open number that
  // fails, as the next test shows.
  EXPECT_EQ(0u, logger.write("line\n"));
  EXPECT_TRUE(handler.errors.empty());
}

TEST(fd_logger, failing_descriptor_reports_once_per_series_of_failures) {
  log_file_t file;
  const int spare = dup(file.fd());
  ASSERT_GE(spare, 0);
  ASSERT_EQ(0, ::close(spare));  // spare is now a descriptor number that fails with EBADF
  fd_logger_t logger(spare);
  recording_handler_t handler;
  logger.add_key(&handler);

  EXPECT_EQ(0u, logger.write("lost 1\n"));
  // The series of failures is still going on, so this loss adds no second report.
  EXPECT_EQ(0u, logger.write("lost 2\n"));
  ASSERT_EQ(1u, handler.errors.size());
  EXPECT_EQ(0, handler.levels[0]);
  EXPECT_EQ("Bad file descriptor (errno=9)", handler.errors[0]);

  // dup2 makes the same number valid again. The successful write below ends the series, so the
  // failure after it is reported anew.
  ASSERT_EQ(spare, dup2(file.fd(), spare));
  EXPECT_EQ(5u, logger.write("kept\n"));
  ASSERT_EQ(0, ::close(spare));
  EXPECT_EQ(0u, logger.write("lost 3\n"));
  EXPECT_EQ(2u, handler.errors.size());
}

TEST(fd_logger, a_line_longer_than_one_write_call_takes_is_written_whole) {
  log_file_t file;
  fd_logger_t logger(file.fd());
  // The text is 4096 bytes longer than 0x7FFFFF, so pieces of that size need at least two writes,
  // and the result must be their sum.
  const std::string big(0x7FFFFF + 4096, 'x');
  EXPECT_EQ(big.size(), logger.write(big.c_str()));
  EXPECT_EQ(static_cast<off_t>(big.size()), file.size());
}

TEST(fd_logger, lines_of_concurrent_threads_never_interleave) {
  log_file_t file;
  const int threads = 4, per_thread = 500;
  {
    fd_logger_t logger(file.fd());
    // At a tracing level, which the guard of every line leaves unlimited: the half megabyte that one call site
    // writes here at once is more than the guard's budget of a site, and the subject is the descriptor's writes.
    logger.set_level(5);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&logger, t] {
        // Each thread fills its lines with a letter of its own, so a piece of another thread's
        // line would show in the fill.
        for (int i = 0; i < per_thread; ++i) logger.trace("thread %d line %d %s", t, i, std::string(200, 'a' + t).c_str());
      });
    for (std::thread& worker : workers) worker.join();
  }
  const std::vector<std::string> lines = file.lines();
  ASSERT_EQ(static_cast<size_t>(threads * per_thread), lines.size());
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    char fill[256] = {};
    ASSERT_EQ(3, sscanf(message_of(line).c_str(), "thread %d line %d %255s", &t, &i, fill)) << line;
    EXPECT_EQ(std::string(200, 'a' + t), fill);
    seen.insert(message_of(line));
  }
  // The set drops equal messages, so matching sizes mean that all 2000 lines are different and
  // none was written twice.
  EXPECT_EQ(lines.size(), seen.size());
}

}  // namespace
