/*
 * Reports a failed check to the logger, if one is installed and enabled, and in either case to
 * stderr, then ends the process with abort.
 */
#include "net2/detail/assert.h"

#include <cstdio>
#include <cstdlib>

#include "kern/logger.h"

namespace net2 {
namespace detail {

void assertion_failed(const char* text, const char* file, int line, const char* function) {
  if (if_logger_t::Log && if_logger_t::Log->is_enabled(0)) {
    if_logger_t::Log->crit("Assertion failed: %s (%s:%d, %s)", text, file, line, function);
  }
  std::fprintf(stderr, "Assertion failed: %s (%s:%d, %s)\n", text, file, line, function);
  std::abort();
}

}  // namespace detail
}  // namespace net2
