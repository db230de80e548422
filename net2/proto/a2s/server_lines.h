#pragma once

// The lines that the central server makes the protocol client write: each within the budget of its kind
// (ipc/qu_peer_log_limit.h), since the server may repeat a command without pause and every line would stay in the
// log. There is one server, so a kind has one budget whatever the connection. Any thread may write; the limiter takes
// its own short lock, never held across the write.

#include <cstdarg>
#include <string>

#include "ipc/qu_peer_log_limit.h"
#include "kern/logger.h"

namespace net2 {
namespace proto {
namespace a2s {

// Who causes these lines, as the line that counts the suppressed ones says.
constexpr const char central_server[] = "the central server";

inline void log_server_text(if_logger_t* logger, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
inline void log_server_text(if_logger_t* logger, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logger->log(level, format, args);
  va_end(args);
}

// Writes the line text() builds into the process-wide logger at the level, within the kind's budget in the limiter.
// Nothing is built, and nothing taken of the budget, when the logger does not write the level.
template <typename text_t>
void log_server_line(quelt::ipc::QuPeerLogLimit& limit, int level, const quelt::ipc::QuRemoteLineKind& kind,
                     const text_t& text) {
  const logger_slot_t::pin_t logger = if_logger_t::Log.pin();
  if (!logger || !logger->is_enabled(level)) return;
  quelt::ipc::WriteRemoteLine(limit, kind, text, [&logger, level](const std::string& line) {
    log_server_text(logger.get(), level, "%s", line.c_str());
  });
}

// The same within the process's limiter.
template <typename text_t>
void log_server_line(int level, const quelt::ipc::QuRemoteLineKind& kind, const text_t& text) {
  log_server_line(quelt::ipc::QuPeerLogLimit::Process(), level, kind, text);
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2
