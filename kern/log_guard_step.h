#pragma once

// The step of the guard of every log line (kern/log_guard.h) in the base runtime's loggers that write lines: between
// the level's check and the sink, whichever logger formats the line.

#include <cstdarg>
#include <cstddef>
#include <string>

#include "kern/log_guard.h"
#include "kern/logger.h"

// The most verbose level whose lines the guard limits by call site: the agent's default writes up to INFO, and the
// levels above are for tracing, which an administrator turns on while looking.
constexpr int max_guarded_level = 4;

// False when the call site of the calling thread's line has spent its budget. Otherwise line is the logger's
// finished line (if_logger_t::format) made safe and cut to limit bytes, and count_line, unless empty, the line in the
// same form that tells how many lines of the site were dropped before it, to be written first. A line_site_t must be
// alive on the thread.
bool guarded_format(if_logger_t& logger, int level, std::string& count_line, std::string& line, const char* format,
                    va_list args, size_t limit = log_guard_n::max_line);
