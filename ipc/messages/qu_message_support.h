#pragma once

// What the message classes of the local protocol share: the common response header (Int32 type 2, Int32 code 1 for
// success and 2 for failure) on both sides, the error logging of the header family, and the values a server adds
// to a request's own fields. Private to ipc/messages.

#include <boost/function/function_base.hpp>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "ipc/qu_ddp_unit.h"
#include "ipc/qu_peer_log_limit.h"

namespace quelt {
namespace velld {
namespace support_n {

const int32_t kResponseType = 2;
const int32_t kCodeSuccess = 1;
const int32_t kCodeFailure = 2;

// Reads the header and stores the code in `code`; raises QuException "<name>::invalid response type -><type>" or
// "<name>::ParseResponse - invalid response code", leaving the rest of the response unread.
void ReadHeader(ipc::QuPDU& response, const std::string& name, int& code);

// The whole of a response that is only the header: ReadHeader, with the failure logged before it is raised again.
void ParseHeaderOnly(ipc::QuPDU& response, const std::string& name, int& code);

// Appends the header for the handler's answer; false when an append failed.
bool AddHeader(ipc::QuPDU& response, bool success);

// Error-level lines of the header family, written before the exception is raised again. A build's failure comes of
// the request the server serves (cut short, closed, refused), so its line is limited by the served peer's user.
void LogParseFailure(const std::exception& error, log_guard_n::site_t place = log_guard_n::here());
void LogBuildFailure(const std::exception& error);

// Writes a line at the level about the request the calling thread serves: within the kind's budget of the served
// peer's user (ipc/qu_peer_log_limit.h), or whole when the thread serves no peer. The text is built only when written.
void LogServedPeerLine(int level, const ipc::QuPeerLineKind& kind, const std::function<std::string()>& text);

// The descriptor of the request unit's connection.
int Descriptor(const ipc::QuPDU& request);

// What every per-component request starts with: the connection's descriptor, then the application id, the
// component and the pid read in wire order.
struct ComponentRequest {
  int descriptor;
  unsigned int application;
  std::string component;
  unsigned int pid;
};
ComponentRequest ReadComponentRequest(ipc::QuPDU& request);

// Refuses a list announced with more than ipc::kMaxListEntries entries before any entry is read, so that no
// request makes a reader build more than the bound: std::length_error "<message>: <count> <list> in one message,
// at most 65536".
void CheckListCount(int64_t count, const char* message, const char* list);

// The Int32 count of a list's entries, taken as unsigned, checked by CheckListCount.
uint32_t ReadListCount(ipc::QuPDU& unit, const char* message, const char* list);

template <typename Function>
void RequireHandler(const Function& handler) {
  if (handler.empty()) throw boost::bad_function_call();
}

}  // namespace support_n
}  // namespace velld
}  // namespace quelt
