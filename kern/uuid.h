#pragma once

// UUID texts: 36 characters, 8-4-4-4-12 lower-case hexadecimal digits with hyphens. The kernel's random UUID is
// taken when it can be read; otherwise a time-based (version 1, RFC 4122) UUID is made from the clock, a clock
// sequence and a node of random bytes and the process id.

#include <string>

#include "kern/amtypes.h"
#include "kern/atomic.h"

// Writes 36 characters and a terminating NUL into buffer (at least 37 characters). Any thread may call it: every
// call runs under one process-wide lock.
void generate_uuid(char* buffer);
std::string generate_uuid();

// The maker behind generate_uuid, without its lock; only generate_uuid calls it.
void make_uuid(char* buffer);

namespace kern_n {

// 100-nanosecond intervals since 1582-10-15 00:00:00 UTC, the clock of time-based UUIDs.
d_uint64_t uuid_clock_now();

// One UUID source with its kernel file and clock given, so that tests can replace both; make_uuid uses one
// process-wide instance over /proc/sys/kernel/random/uuid and uuid_clock_now. Not thread-safe: the caller
// serialises.
class uuid_maker_t {
 public:
  typedef d_uint64_t (*clock_fn_t)();

  // Read failures of the kernel file are logged (level 2) at most this many times in the maker's life.
  static constexpr int32_t max_failure_reports = 10;

  uuid_maker_t(const char* kernel_source, clock_fn_t clock);
  uuid_maker_t(const uuid_maker_t&) = delete;
  uuid_maker_t& operator=(const uuid_maker_t&) = delete;

  void make(char* buffer);

 private:
  bool copy_kernel_uuid(char* buffer);
  void report_read_failure();
  void make_time_based(char* buffer);
  void init_time_based();
  d_uint64_t next_time_value();

  const char* kernel_source_;
  clock_fn_t clock_;
  // State of the time-based generator. node_[0] is 0 until the first time-based UUID and never 0 afterwards.
  d_uint8_t node_[6] = {};
  d_uint32_t clock_sequence_ = 0;
  d_uint64_t last_clock_ = 0;
  // 64-bit so that a clock stepping back by any amount cannot wrap it.
  d_uint64_t counter_ = 0;
  atomic32_t failure_reports_;
};

}  // namespace kern_n
