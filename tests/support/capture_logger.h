#pragma once

// A logger for tests: keeps every line it is asked to log (level and message, no header) so a test can read what
// the code under test logged. Thread-safe.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kern/kernel.h"
#include "kern/logger.h"

class capture_logger_t : public if_logger_t {
 public:
  struct line_t {
    int level;
    std::string text;
  };

  explicit capture_logger_t(int level = 12) { set_level(level); }

  void log(int level, const char* format, va_list args) override {
    if (level > get_level()) return;
    std::string text;
    str_vformat_to(text, format, args);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, text});
  }

  size_t write(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({-1, text});
    return 0;
  }

  std::vector<line_t> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const line_t& line : lines()) out.push_back(line.text);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<line_t> lines_;
};

// Publishes a fresh capture logger as the process-wide logger for one test. The replaced logger is retired, as
// every published logger must be.
inline capture_logger_t* install_capture_logger(int level = 12) {
  capture_logger_t* capture = new capture_logger_t(level);
  if_logger_t::Log.replace(capture);
  return capture;
}
