#pragma once

// The lines that the central server makes the protocol client write: each within the budget of its kind
// (ipc/qu_peer_log_limit.h), since the server may repeat a command without pause and every line would stay in the
// log. There is one server, so a kind has one budget whatever the connection. Any thread may write; the limiter takes
// its own short lock, never held across the write.

#include <string>

#include "ipc/qu_peer_log_limit.h"
#include "kern/logger.h"

namespace net2 {
namespace proto {
namespace a2s {

// Who causes these lines, as the line that counts the suppressed ones says.
constexpr const char central_server[] = "the central server";

// Writes the line text() builds into the process-wide logger at the level, within the kind's budget in the limiter.
// Nothing is built, and nothing taken of the budget, when the logger does not write the level.
template <typename text_t>
void log_server_line(quelt::ipc::QuPeerLogLimit& limit, int level, const quelt::ipc::QuRemoteLineKind& kind,
                     const text_t& text) {
  const logger_slot_t::pin_t logger = if_logger_t::Log.pin();
  if (!logger || !logger->is_enabled(level)) return;
  // The kind's budget in the limiter is the line's: each kind counts apart.
  const log_guard_n::line_site_t site(log_guard_n::line_site_t::already_limited);
  quelt::ipc::WriteRemoteLine(limit, kind, text,
                              [&logger, level](const std::string& line) { logger->print(level, "%s", line.c_str()); });
}

// The same within the process's limiter.
template <typename text_t>
void log_server_line(int level, const quelt::ipc::QuRemoteLineKind& kind, const text_t& text) {
  log_server_line(quelt::ipc::QuPeerLogLimit::Process(), level, kind, text);
}

}  // namespace a2s
}  // namespace proto
}  // namespace net2
