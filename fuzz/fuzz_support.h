#pragma once

// Helpers shared by the fuzz targets. A target calls its parser with the input, catches exactly the errors the
// parser documents for bad input and checks what the parser promises about good input. Everything else (another
// exception, a broken promise, a sanitizer report) ends the process, which libFuzzer and the replay driver both
// report as a finding.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "kern/fd_logger.h"
#include "kern/logger.h"

namespace fuzz_n {

[[noreturn]] inline void finding(const std::string& what) {
  std::fprintf(stderr, "FUZZ FINDING: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void check(bool condition, const std::string& what) {
  if (!condition) finding(what);
}

inline std::string text_of(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// True when the error's text begins with one of the documented prefixes.
inline bool starts_with_any(const std::exception& error, std::initializer_list<const char*> prefixes) {
  const char* text = error.what();
  for (const char* prefix : prefixes) {
    if (std::strncmp(text, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

// A std::runtime_error of the parser is bad input only with one of its documented texts; any other text is a
// finding.
inline void expect_documented(const std::exception& error, std::initializer_list<const char*> prefixes) {
  if (!starts_with_any(error, prefixes)) finding(std::string("undocumented error: ") + error.what());
}

// Every message of every level goes through the formatting to /dev/null: outside text that reaches a log line is
// exercised as well, without the cost of a real write.
inline void log_everything_to_null() {
  const int descriptor = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (descriptor < 0) finding("cannot open /dev/null");
  fd_logger_t* logger = new fd_logger_t(descriptor);
  logger->set_level(12);
  if_logger_t::Log.replace(logger);
}

// The input as a file in memory, for parsers that take a path. The descriptor lives as long as the object.
class memory_file_t {
 public:
  memory_file_t(const uint8_t* data, size_t size) : descriptor_(memfd_create("fuzz_input", MFD_CLOEXEC)) {
    if (descriptor_ < 0) finding("memfd_create failed");
    size_t written = 0;
    while (written < size) {
      const ssize_t n = ::write(descriptor_, data + written, size - written);
      if (n <= 0) finding("cannot write the input to memory");
      written += static_cast<size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(descriptor_);
  }
  ~memory_file_t() { ::close(descriptor_); }
  memory_file_t(const memory_file_t&) = delete;
  memory_file_t& operator=(const memory_file_t&) = delete;

  const std::string& path() const { return path_; }

 private:
  int descriptor_;
  std::string path_;
};

}  // namespace fuzz_n
