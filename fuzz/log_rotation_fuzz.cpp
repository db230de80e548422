// The log rotation text of the configuration, and the time stamp that the head of an existing log file holds:
// the logger is set up on a file with the input's content, reports the settings it parsed, and writes one line,
// which rotates the file when the settings say it is due.
//
// Input: the rotation text up to the first line feed, then the existing log file's content.

#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "kern/file_logger.h"
#include "tests/support/temp_dir.h"

namespace {

std::unique_ptr<test_support_n::temp_dir_t> log_dir;

void remove_log_dir() { log_dir.reset(); }

void empty_log_dir() {
  for (const std::string& name : log_dir->entries()) test_support_n::remove_tree(*log_dir / name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_dir.reset(new test_support_n::temp_dir_t);
  std::atexit(remove_log_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = fuzz_n::text_of(data, size);
  const size_t line_end = input.find('\n');
  const std::string rotation = input.substr(0, line_end);
  const std::string path = log_dir->write("agent.log", line_end == std::string::npos ? "" : input.substr(line_end + 1));
  {
    file_logger_t logger;
    if (logger.init(path, rotation)) {
      fuzz_n::check(logger.keep_count() >= 1, "a rotation that keeps no file");
      fuzz_n::check(logger.period() >= 0, "a negative rotation period");
      fuzz_n::check(logger.size_limit() == -1 || logger.size_limit() > 0, "a size limit of zero or below");
      fuzz_n::check(logger.period() == 0 || logger.size_limit() == -1, "both a period and a size limit");
      logger.write("a line after the start\n");
    }
  }
  empty_log_dir();
  return 0;
}
