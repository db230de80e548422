#pragma once

// A logger that writes its lines to an open file descriptor (standard error by default) and folds runs of
// identical messages: a message equal to the previous one is counted instead of written, and the next different
// message (or destruction) first writes "[Logger] Last message repeated N times" under the header of the run's
// latest occurrence.

#include <atomic>
#include <string>

#include "kern/logger.h"

class fd_logger_t : public if_logger_t {
 public:
  // Writes to standard error.
  fd_logger_t();
  // The descriptor is not owned: the logger never closes it, and its creator keeps it open while the logger may
  // be in use (until exit once it has been published as if_logger_t::Log).
  explicit fd_logger_t(int descriptor);
  // Writes the pending repeat line.
  ~fd_logger_t() override;

  // The finished line with its newline, or an empty text when the message folds into the previous one.
  void format(int level, std::string& out, const char* format, va_list args) override;
  // Writes the whole text unless the descriptor fails; the first failure of a series goes to the error handlers.
  // A closed descriptor (-1) or an empty text writes nothing.
  size_t write(const char* text) override;

  int descriptor() const;

  // While one exists on a thread, format() of descriptor loggers on that thread builds the finished line without
  // folding and without touching the folding state. For lines that another logger writes in this logger's style
  // (the file logger's own "[Logger]" lines): they never go out through this logger, so they must not fold into,
  // or be counted in, its runs.
  class unfolded_scope_t {
   public:
    unfolded_scope_t();
    ~unfolded_scope_t();
    unfolded_scope_t(const unfolded_scope_t&) = delete;
    unfolded_scope_t& operator=(const unfolded_scope_t&) = delete;

   private:
    bool outer_;
  };

 protected:
  // The descriptor write itself, never through a derived logger's write(). Takes the write lock.
  size_t write_to_descriptor(const char* text, size_t length);
  // Writes the pending repeat line, if any, and forgets the last message. The caller holds format_lock_.
  void flush_repeats();
  // Installs a new descriptor (-1 for none) and returns the old one, under the write lock, so that no write is
  // under way on the old descriptor when its owner closes it.
  int exchange_descriptor(int descriptor);

  // Guards the folding state (last_header_, last_message_, repeat_count_). Taken before write_lock_.
  fast_mutex_t format_lock_;
  // Serialises writes to the descriptor and changes of it.
  fast_mutex_t write_lock_;

 private:
  size_t write_locked(const char* text, size_t length);
  void report_write_failure();

  std::atomic<int> descriptor_;  // changed only under write_lock_
  bool write_failed_ = false;     // guarded by write_lock_
  std::string last_header_;       // guarded by format_lock_
  std::string last_message_;      // guarded by format_lock_
  // 64-bit so that an endless run of one message cannot overflow it. Guarded by format_lock_.
  d_int64_t repeat_count_ = 1;
};
