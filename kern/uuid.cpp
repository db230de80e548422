/*
 * Makes 36-character UUID texts, read from the kernel when possible and otherwise built from the
 * clock, a sequence number and node bytes. generate_uuid serialises its callers on one mutex
 * around the process-wide maker. make_uuid uses the same maker without locking, so its caller must
 * keep other threads out.
 */
#include "kern/uuid.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kern/common.h"
#include "kern/exception.h"
#include "kern/kernel.h"
#include "kern/logger.h"
#include "kern/random.h"
#include "kern/sync.h"

namespace {

constexpr size_t uuid_length = 36;
// Intervals of 100 ns between 1582-10-15 and 1970-01-01.
constexpr d_uint64_t gregorian_to_unix = 0x01B21DD213814000ull;

// Reached through a function so that a static initialiser of another unit may already make UUIDs.
fast_mutex_t& uuid_guard() {
  static fast_mutex_t guard;
  return guard;
}

kern_n::uuid_maker_t& process_maker() {
  static kern_n::uuid_maker_t maker("/proc/sys/kernel/random/uuid", &kern_n::uuid_clock_now);
  return maker;
}

// snprintf adds a NUL after each pair of digits, so out needs one byte beyond the digits.
void put_hex(char*& out, d_uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    snprintf(out, 3, "%02x", static_cast<unsigned>((value >> (8 * i)) & 0xff));
    out += 2;
  }
}

}  // namespace

// buffer must hold 37 bytes, the terminating NUL included.
void generate_uuid(char* buffer) {
  KERN_CATCH_POINT();
  xlocker_t<fast_mutex_t> lock(uuid_guard());
  make_uuid(buffer);
}

std::string generate_uuid() {
  char buffer[uuid_length + 1];
  generate_uuid(buffer);
  return buffer;
}

void make_uuid(char* buffer) { process_maker().make(buffer); }

namespace kern_n {

d_uint64_t uuid_clock_now() {
  struct timeval now;
  safe_gettimeofday(&now);
  return d_uint64_t(now.tv_sec) * 10000000u + d_uint64_t(now.tv_usec) * 10u + gregorian_to_unix;
}

uuid_maker_t::uuid_maker_t(const char* kernel_source, clock_fn_t clock)
    : kernel_source_(kernel_source), clock_(clock) {}

void uuid_maker_t::make(char* buffer) {
  // Checking access first lets an unreadable source lead to the time-based form without an
  // exception or a warning.
  if (::access(kernel_source_, R_OK) == 0 && copy_kernel_uuid(buffer)) return;
  make_time_based(buffer);
}

bool uuid_maker_t::copy_kernel_uuid(char* buffer) {
  std::string text;
  try {
    read_entire_file(text, kernel_source_);
  } catch (const d_exception_t_shell_t&) {
    report_read_failure();
    return false;
  }
  // The kernel writes 36 characters and a line feed; anything shorter is no UUID.
  if (text.size() < uuid_length) return false;
  memcpy(buffer, text.data(), uuid_length);
  buffer[uuid_length] = '\0';
  return true;
}

void uuid_maker_t::report_read_failure() {
  std::string reason = get_last_error();
  int32_t reported = failure_reports_.cas(0, 0);
  while (reported < max_failure_reports) {
    // Claims one of max_failure_reports slots; if another thread was faster, found holds the newer
    // count and the loop retries. A slot is used up even when logging is off.
    int32_t found = failure_reports_.cas(reported, reported + 1);
    if (found == reported) {
      if (if_logger_t::Log && if_logger_t::Log->is_enabled(2))
        if_logger_t::Log->warning("[UUID] Cannot read file \"%s\" because of %s", kernel_source_, reason.c_str());
      return;
    }
    reported = found;
  }
}

void uuid_maker_t::init_time_based() {
  clock_sequence_ = sysrnd.next() & 0xffff;
  for (d_uint8_t& byte : node_) byte = static_cast<d_uint8_t>(sysrnd.next());
  pid_t pid = get_process_id();
  // Must follow the random fill, which would overwrite the process id. The set top bit keeps
  // node_[0] non-zero, which make_time_based takes as initialised.
  node_[0] = static_cast<d_uint8_t>(pid) | 0x80;
  node_[1] = static_cast<d_uint8_t>(pid >> 8);
}

// Never below the previous value: a clock that stands still or steps back is made up for by the counter.
d_uint64_t uuid_maker_t::next_time_value() {
  d_uint64_t now = clock_();
  if (now == last_clock_) {
    ++counter_;
  } else {
    d_uint64_t previous = last_clock_ + counter_;
    // With last_clock_ 1000 and counter_ 2, a clock stepping back to 990 gives counter_ 13 and the
    // value 1003.
    counter_ = now >= previous ? 0 : previous + 1 - now;
    last_clock_ = now;
  }
  return now + counter_;
}

void uuid_maker_t::make_time_based(char* buffer) {
  if (node_[0] == 0) init_time_based();
  d_uint64_t time_value = next_time_value();

  // The time is stored low part first, with version 1 in the top four bits of the third group:
  // 0x01B21DD213814000 starts the text 13814000-1dd2-11b2.
  d_uint64_t time_low = time_value & 0xffffffffu;
  d_uint64_t time_mid = (time_value >> 32) & 0xffff;
  d_uint64_t time_hi_and_version = ((time_value >> 48) & 0x0fff) | 0x1000;
  // Fourteen bits of the sequence are used, under the variant bits 10: 0x1234 gives 92 and 34.
  d_uint64_t clock_seq_hi_and_reserved = ((clock_sequence_ >> 8) & 0x3f) | 0x80;
  d_uint64_t clock_seq_low = clock_sequence_ & 0xff;
  ++clock_sequence_;

  memset(buffer, 0, uuid_length + 1);
  char* out = buffer;
  put_hex(out, time_low, 4);
  *out++ = '-';
  put_hex(out, time_mid, 2);
  *out++ = '-';
  put_hex(out, time_hi_and_version, 2);
  *out++ = '-';
  put_hex(out, clock_seq_hi_and_reserved, 1);
  put_hex(out, clock_seq_low, 1);
  *out++ = '-';
  for (d_uint8_t byte : node_) put_hex(out, byte, 1);
}

}  // namespace kern_n
