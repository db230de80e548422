/*
 * Encodes and decodes the two-number header that opens a common response, and holds the count
 * checks and logging shared by the message classes. A server reads its request with
 * ReadComponentRequest and ReadListCount, calls its handler and writes the answer's header with
 * AddHeader; the client takes the same two numbers back with ReadHeader. Parse failures go
 * straight to the log, while build failures pass through LogServedPeerLine.
 */
#include "ipc/messages/qu_message_support.h"

#include "ipc/qu_exception.h"
#include "ipc/qu_limits.h"
#include "ipc/qu_log.h"
#include "kern/log_guard.h"
#include "ipc/session/qu_session.h"

namespace quelt {
namespace velld {
namespace support_n {

// The code is stored before it is tested, so after a header of 2, 2 the caller holds code 2 when
// the exception arrives. A wrong type leaves `code` as it was.
void ReadHeader(ipc::QuPDU& response, const std::string& name, int& code) {
  const int32_t type = response.GetInt32();
  if (type != kResponseType) throw base::QuException(name + "::invalid response type ->" + std::to_string(type));
  code = response.GetInt32();
  if (code != kCodeSuccess) throw base::QuException(name + "::ParseResponse - invalid response code");
}

bool AddHeader(ipc::QuPDU& response, bool success) {
  return response.AddInt32(kResponseType) && response.AddInt32(success ? kCodeSuccess : kCodeFailure);
}

void ParseHeaderOnly(ipc::QuPDU& response, const std::string& name, int& code) {
  try {
    ReadHeader(response, name, code);
  } catch (const std::exception& error) {
    LogParseFailure(error);
    throw;
  }
}

void LogParseFailure(const std::exception& error, log_guard_n::site_t place) {
  if (ipc::GetLog().IsError()) {
    ipc::GetLog().Write(LogClass::kError, std::string("in parse client response: ") + error.what(), place);
  }
}

void LogServedPeerLine(int level, const ipc::QuPeerLineKind& kind, const std::function<std::string()>& text) {
  const std::optional<ipc::QuPeerUid> peer = ipc::QuServerSession::ServedPeer();
  if (peer) {
    ipc::LogPeerLine(level, kind, *peer, text);
  } else if (ipc::GetLog().IsEnabled(level)) {
    const log_guard_n::line_site_t site(&kind, 0);
    ipc::GetLog().Write(level, text());
  }
}

void LogBuildFailure(const std::exception& error) {
  // Static, so repeated failures are counted against one kind object.
  static const ipc::QuPeerLineKind kind{"in build response to client"};
  LogServedPeerLine(LogClass::kError, kind,
                    [&error] { return std::string("in build response to client: ") + error.what(); });
}

int Descriptor(const ipc::QuPDU& request) { return request.GetConnection()->GetHandle(); }

ComponentRequest ReadComponentRequest(ipc::QuPDU& request) {
  ComponentRequest head;
  head.descriptor = Descriptor(request);
  head.application = static_cast<uint32_t>(request.GetInt32());
  head.component = request.GetString();
  head.pid = static_cast<uint32_t>(request.GetInt32());
  return head;
}

void CheckListCount(int64_t count, const char* message, const char* list) {
  if (count <= static_cast<int64_t>(ipc::kMaxListEntries)) return;
  throw std::length_error(std::string(message) + ": " + std::to_string(count) + " " + list + " in one message, at most " +
                          std::to_string(ipc::kMaxListEntries));
}

// The unsigned value is widened to int64_t for the check, so -1 on the wire counts as 4294967295
// and is refused rather than passing as a small number.
uint32_t ReadListCount(ipc::QuPDU& unit, const char* message, const char* list) {
  const uint32_t count = static_cast<uint32_t>(unit.GetInt32());
  CheckListCount(count, message, list);
  return count;
}

}  // namespace support_n
}  // namespace velld
}  // namespace quelt
