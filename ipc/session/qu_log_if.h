#pragma once

// Builds a log line only when its level is enabled: the text is a callable run after the check.

#include <string>

#include "ipc/qu_log.h"

namespace quelt {
namespace ipc {

template <typename text_t>
void LogIf(int level, const text_t& text) {
  LogClass& log = GetLog();
  if (log.IsEnabled(level)) log.Write(level, text());
}

std::string HexText(unsigned long value);

}  // namespace ipc
}  // namespace quelt
