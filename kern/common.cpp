/*
 * Formats an uptime as text and loads small files whole. The reader gets its descriptor from
 * open_file, so a failed open and a failed read both leave as io_error_exception with the system's
 * error text.
 */
#include "kern/common.h"

#include <fcntl.h>
#include <unistd.h>


#include "kern/exception.h"
#include "kern/fs.h"
#include "kern/kernel.h"

namespace {

// Keeps only the last two digits: 7 gives "07" but 123 gives "23", so value must lie in 0 to 99.
void append_two_digits(d_int64_t value, std::string& out) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

void format_uptime(timegap_t uptime, std::string& out) {
  KERN_CATCH_POINT();
  if (uptime.ticks < 0) uptime.ticks = 0;
  const d_int64_t days = uptime.get(timegap_t::day, 0);
  // Eight characters for hh:mm:ss and three for "DD-"; 1 day, 2 h, 3 min and 4 s give
  // "01-02:03:04".
  out.reserve(out.size() + 8 + (days != 0 ? 3 : 0));
  if (days != 0) {
    // All the digits: an uptime of 123 days must not print as 23.
    if (days < 10) out.push_back('0');
    out += std::to_string(days);
    out.push_back('-');
  }
  append_two_digits(uptime.get(timegap_t::hour, 1), out);
  out.push_back(':');
  append_two_digits(uptime.get(timegap_t::minute, 1), out);
  out.push_back(':');
  append_two_digits(uptime.get(timegap_t::second, 1), out);
}

int open_file(const char* path) {
  KERN_CATCH_POINT();
  const int fd = retry_on_eintr([&] { return open(path, O_RDONLY | O_LARGEFILE); });
  if (fd < 0)
    KERN_RAISE(io_error_exception, "cannot open file \"%s\" for read because of %s", path, get_last_error().c_str());
  return fd;
}

std::string& read_entire_file(std::string& out, const char* path) {
  KERN_CATCH_POINT();
  const int fd = open_file(path);
  const fd_holder_t closer(fd);
  char chunk[4096];
  for (;;) {
    const ssize_t got = retry_on_eintr([&] { return read(fd, chunk, sizeof chunk); });
    // Only 0 means end of file; a short read just leads to another round.
    if (got == 0) return out;
    if (got < 0)
      KERN_RAISE(io_error_exception, "cannot read file \"%s\" because of %s", path, get_last_error().c_str());
    out.append(chunk, static_cast<size_t>(got));
  }
}
