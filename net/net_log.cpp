#include "net/net_log.h"

#include "kern/logger.h"

namespace net_n {

bool log_enabled(int level)
{
    const logger_slot_t::pin_t logger = if_logger_t::Log.pin();
    return logger && logger->is_enabled(level);
}

// Its callers are known by their formats, as callers of the logger's own family are.
void log_vline(int level, const char* format, va_list args)
{
    const logger_slot_t::pin_t logger = if_logger_t::Log.pin();
    if (logger && logger->is_enabled(level))
        logger->log(level, format, args);
}

void log_line(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_vline(level, format, args);
    va_end(args);
}

} // namespace net_n
