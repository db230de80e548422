#pragma once

// The network library's call site of the process-wide logger: the line is
// formatted only when a logger is installed and the level is enabled.

#include <cstdarg>

namespace net_n {

bool log_enabled(int level);
void log_line(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_vline(int level, const char* format, va_list args);

} // namespace net_n
