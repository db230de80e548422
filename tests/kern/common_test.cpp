/*
 * Tests the formatting of uptimes and the reading of whole files. format_uptime and
 * read_entire_file append to the caller's string, so several tests start from a string that
 * already holds text and check that it is kept. The file tests share a fixture with a temporary
 * directory and a helper that turns a raised I/O error into its text.
 */
#include "kern/common.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "kern/exception.h"
#include "tests/support/temp_dir.h"

using test_support_n::temp_dir_t;

namespace {

TEST(format_uptime, appends_days_hours_minutes_seconds) {
  struct case_t {
    timegap_t uptime;
    std::string expected;
  };
  // The four-number form takes seconds, minutes, hours and days, so (6, 5, 4, 3) reads
  // 03-04:05:06. The day part appears from one full day on, 999 milliseconds are dropped and not
  // rounded up, and a negative gap prints as zero.
  const case_t cases[] = {
      {timegap_t(0, timegap_t::second), "00:00:00"},
      {timegap_t(59, timegap_t::second), "00:00:59"},
      {timegap_t(1, timegap_t::day), "01-00:00:00"},
      {timegap_t(6, 5, 4, 3), "03-04:05:06"},
      {timegap_t(59, 59, 23, 0) + timegap_t(999, timegap_t::millisecond), "23:59:59"},
      // Every digit of the days: 100 days must not read as 00.
      {timegap_t(1, 0, 0, 100), "100-00:00:01"},
      {timegap_t(0, 0, 0, 123), "123-00:00:00"},
      {timegap_t(-5, timegap_t::second), "00:00:00"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out = "up ";
    format_uptime(c.uptime, out);
    EXPECT_EQ(out, "up " + c.expected);
  }
}

class file_reading_test : public ::testing::Test {
 protected:
  std::string write_file(const std::string& name, const std::string& content) { return temp_.write(name, content); }
  // Only errors of the I/O family are turned into text. Another kind of exception leaves this
  // helper and fails the test.
  std::string error_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const io_error_exception_shell_t& e) {
      return e.what();
    }
    return "<no error>";
  }

  // Must stay declared before dir_, which is initialized from it.
  temp_dir_t temp_;
  const std::string dir_ = temp_.path();
};

TEST_F(file_reading_test, appends_the_whole_file_past_one_chunk) {
  std::string content;
  // The bytes run through all 256 values, zero included, so a reader that treated the data as a C
  // string would stop early.
  for (int i = 0; i < 3000; ++i) content += static_cast<char>(i * 7);
  content += content;  // 6000 bytes: more than one 4096-byte read
  const std::string path = write_file("big", content);
  std::string out = "kept:";
  EXPECT_EQ(&read_entire_file(out, path.c_str()), &out);
  EXPECT_EQ(out, "kept:" + content);
}

TEST_F(file_reading_test, empty_file_appends_nothing) {
  const std::string path = write_file("empty", "");
  std::string out = "kept";
  EXPECT_EQ(read_entire_file(out, path.c_str()), "kept");
}

TEST_F(file_reading_test, proc_files_are_read_whole_though_their_size_is_zero) {
  std::string out;
  read_entire_file(out, "/proc/self/status");
  EXPECT_EQ(out.compare(0, 5, "Name:"), 0) << out;
  EXPECT_NE(out.find("\nPid:"), std::string::npos);
}

TEST_F(file_reading_test, failures_raise_the_exact_texts) {
  const std::string missing = dir_ + "/missing";
  EXPECT_EQ(error_of([&] { open_file(missing.c_str()); }),
            "cannot open file \"" + missing + "\" for read because of No such file or directory (errno=2)");
  std::string out = "kept";
  EXPECT_EQ(error_of([&] { read_entire_file(out, missing.c_str()); }),
            "cannot open file \"" + missing + "\" for read because of No such file or directory (errno=2)");
  // Opening a directory for reading succeeds, so this error comes from the read and has the other
  // wording.
  EXPECT_EQ(error_of([&] { read_entire_file(out, dir_.c_str()); }),
            "cannot read file \"" + dir_ + "\" because of Is a directory (errno=21)");
  EXPECT_EQ(out, "kept");
}

TEST_F(file_reading_test, open_file_hands_back_a_readable_descriptor) {
  const std::string path = write_file("small", "abc");
  const int fd = open_file(path.c_str());
  ASSERT_GE(fd, 0);
  char buffer[8];
  EXPECT_EQ(read(fd, buffer, sizeof buffer), 3);
  close(fd);
}

}  // namespace
