#pragma once

// A logger for tests: keeps every line it is asked to log (level and message, no header) so a test can read what
// the code under test logged. Thread-safe.

#include <cstdarg>
#include <memory>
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

  // The lines, held apart from the logger: a replaced logger is deleted, and a test may still read what it kept.
  class store_t {
   public:
    void add(line_t line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(line));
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
    std::vector<line_t> lines_;  // guarded by mutex_
  };

  explicit capture_logger_t(int level = 12) { set_level(level); }

  // The text of a log call, leaving args for the call it is passed on to: for a logger made from this one that
  // acts on some lines before it keeps them.
  static std::string text_of(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    std::string text;
    str_vformat_to(text, format, copy);
    va_end(copy);
    return text;
  }

  void log(int level, const char* format, va_list args) override {
    if (level > get_level()) return;
    std::string text;
    str_vformat_to(text, format, args);
    store_->add({level, text});
  }

  size_t write(const char* text) override {
    store_->add({-1, text});
    return 0;
  }

  std::vector<line_t> lines() const { return store_->lines(); }
  std::vector<std::string> texts() const { return store_->texts(); }
  std::shared_ptr<const store_t> store() const { return store_; }

 private:
  const std::shared_ptr<store_t> store_ = std::make_shared<store_t>();
};

// Publishes a fresh capture logger as the process-wide logger for one test. The replaced logger is retired, as
// every published logger must be.
inline capture_logger_t* install_capture_logger(int level = 12) {
  capture_logger_t* capture = new capture_logger_t(level);
  if_logger_t::Log.replace(capture);
  return capture;
}
