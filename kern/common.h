#pragma once

// Small services that other base parts share: the classes' common root and copy barrier, the uptime text of the
// system report, and reading whole small files (those under /proc report size 0, so their size is never asked for).

#include <string>

#include "kern/timestamp.h"

// Common virtual root of the in-house library classes: lets a holder keep and delete objects of unrelated kinds.
class if_root_t {
 public:
  virtual ~if_root_t() = default;
};

// Marks a class whose objects must not be copied; usable as a virtual base.
class noncopyable_t {
 public:
  noncopyable_t(const noncopyable_t&) = delete;
  noncopyable_t& operator=(const noncopyable_t&) = delete;

 protected:
  noncopyable_t() = default;
  ~noncopyable_t() = default;
};

// Appends [DD-]hh:mm:ss: days, when not zero, with at least two digits, then hours within the day, minutes and
// seconds with two digits each. A negative uptime counts as zero.
void format_uptime(timegap_t uptime, std::string& out);

// Opens path for reading (retrying on EINTR) and returns the descriptor, which the caller closes. Raises
// io_error_exception "cannot open file \"%s\" for read because of %s".
int open_file(const char* path);

// Appends the whole content of the file at path to out and returns out. Raises io_error_exception as open_file
// does, or "cannot read file \"%s\" because of %s"; out then keeps what was appended before the failure.
std::string& read_entire_file(std::string& out, const char* path);
