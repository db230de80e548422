#pragma once

// Builds a log line only when its level is enabled: the text is a callable run after the check. The line's budget
// at the log's guard is the place LogIf was called from, not this header's.

#include <string>

#include "ipc/qu_log.h"

namespace quelt {
namespace ipc {

template <typename text_t>
void LogIf(int level, const text_t& text, log_guard_n::site_t place = log_guard_n::here()) {
  LogClass& log = GetLog();
  if (log.IsEnabled(level)) log.Write(level, text(), place);
}

std::string HexText(unsigned long value);

}  // namespace ipc
}  // namespace quelt
