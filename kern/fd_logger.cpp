/*
 * Turns messages into finished lines and writes them to a descriptor. The caller passes what
 * format builds on to write, but the repeat line goes from format straight to the descriptor, so
 * it lands ahead of the line that ended the run.
 */
#include "kern/fd_logger.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kern/kernel.h"

namespace {

// One write call never asks for more than this.
constexpr size_t max_write_chunk = 0x7FFFFF;

thread_local bool unfolded = false;

}  // namespace

fd_logger_t::fd_logger_t() : fd_logger_t(2) {}

fd_logger_t::fd_logger_t(int descriptor) : descriptor_(descriptor) {}

fd_logger_t::~fd_logger_t() {
  xlocker_t<fast_mutex_t> lock(format_lock_);
  flush_repeats();
}

// The previous value is saved and put back, so scopes can nest on one thread.
fd_logger_t::unfolded_scope_t::unfolded_scope_t() : outer_(unfolded) { unfolded = true; }

fd_logger_t::unfolded_scope_t::~unfolded_scope_t() { unfolded = outer_; }

int fd_logger_t::descriptor() const { return descriptor_.load(std::memory_order_acquire); }

void fd_logger_t::format(int level, std::string& out, const char* format, va_list args) {
  std::string header;
  build_header(level, header);
  std::string message;
  str_vformat_to(message, format, args);
  if (unfolded) {
    out = header + message + '\n';
    return;
  }

  xlocker_t<fast_mutex_t> lock(format_lock_);
  // For A, A, A, B the first A is returned as a line, the next two raise the count to 3, and B
  // writes "repeated 3 times" before its own line is returned. A folded message leaves out
  // untouched.
  if (message == last_message_) {
    last_header_.swap(header);
    ++repeat_count_;
    return;
  }
  out = header;
  out += message;
  out += '\n';
  // Must run before the swaps below: it prints the old run's header and then clears both members.
  flush_repeats();
  last_header_.swap(header);
  last_message_.swap(message);
}

void fd_logger_t::flush_repeats() {
  if (repeat_count_ == 1) return;
  std::string line = last_header_;
  line += str_format("[Logger] Last message repeated %lld times\n", static_cast<long long>(repeat_count_));
  write_to_descriptor(line.data(), line.size());
  repeat_count_ = 1;
  last_header_.clear();
  last_message_.clear();
}

size_t fd_logger_t::write(const char* text) { return write_to_descriptor(text, text ? strlen(text) : 0); }

size_t fd_logger_t::write_to_descriptor(const char* text, size_t length) {
  // A quick exit without the lock; write_locked looks again, because the descriptor may change
  // before the lock is taken.
  if (descriptor() == -1) return 0;
  xlocker_t<fast_mutex_t> lock(write_lock_);
  if (length == 0) return 0;
  return write_locked(text, length);
}

size_t fd_logger_t::write_locked(const char* text, size_t length) {
  const int descriptor = descriptor_.load(std::memory_order_relaxed);
  if (descriptor == -1) return 0;
  size_t written = 0;
  while (written < length) {
    // A write may take less than it was asked for, so the loop goes on from what was written. A
    // text of 10,000,000 bytes needs at least two calls, the first for 8,388,607.
    const size_t chunk = std::min(length - written, max_write_chunk);
    const ssize_t result = retry_on_eintr([&] { return ::write(descriptor, text + written, chunk); });
    if (result <= 0) {
      report_write_failure();
      break;
    }
    // Ends a series of failures, so the next one is reported again.
    write_failed_ = false;
    written += static_cast<size_t>(result);
  }
  return written;
}

// Called with write_lock_ held, so the error handlers run under that lock too.
void fd_logger_t::report_write_failure() {
  if (write_failed_) return;
  write_failed_ = true;
  notify_error_handlers(0, get_last_error());
}

int fd_logger_t::exchange_descriptor(int descriptor) {
  xlocker_t<fast_mutex_t> lock(write_lock_);
  return descriptor_.exchange(descriptor, std::memory_order_acq_rel);
}
