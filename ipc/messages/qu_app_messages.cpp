/*
 * Sends start, stop and reload commands from one program to another as typed fields in a PDU. Each
 * client copies its arguments at construction and adds them in a fixed order, and the matching
 * server reads them back in that same order before it calls its handler. The fields carry no names
 * here, so a change to either side's order or types must be made on both.
 */
#include "ipc/messages/qu_app_messages.h"

#include "ipc/messages/qu_message_support.h"

namespace quelt {
namespace velld {

using support_n::RequireHandler;

QuStartAppClient::QuStartAppClient(const std::string& application, int pid, const std::string& user,
                                   const std::string& arguments)
    : m_application(application), m_user(user), m_arguments(arguments), m_pid(pid) {}
QuStartAppClient::~QuStartAppClient() = default;

bool QuStartAppClient::BuildRequest(ipc::QuPDU& request) {
  // The chain stops at the first field that cannot be added and answers false; fields added before
  // it are not taken back.
  return request.AddString(m_application) && request.AddInt32(m_pid) && request.AddString(m_user) &&
         request.AddString(m_arguments);
}

bool QuStartAppClient::ParseResponse(ipc::QuPDU&) { return true; }

QuStartAppServer::QuStartAppServer(const Handler& handler) : m_handler(handler) {}
QuStartAppServer::~QuStartAppServer() = default;

bool QuStartAppServer::BuildResponse(ipc::QuPDU& request, ipc::QuPDU&) {
  // Each read takes the next field, so the reads are separate statements: as arguments of one call
  // their order would be unspecified.
  const std::string application = request.GetString();
  const int pid = request.GetInt32();
  std::string user = request.GetString();
  std::string arguments = request.GetString();
  RequireHandler(m_handler);
  m_handler(boost::tuples::make_tuple(request.GetRemoteAddressAsString(), application, pid, user, arguments));
  return true;
}

QuStopAppClient::QuStopAppClient(const std::string& application, int pid) : m_application(application), m_pid(pid) {}
QuStopAppClient::~QuStopAppClient() = default;

bool QuStopAppClient::BuildRequest(ipc::QuPDU& request) {
  return request.AddString(m_application) && request.AddInt32(m_pid);
}

bool QuStopAppClient::ParseResponse(ipc::QuPDU&) { return true; }

QuStopAppServer::QuStopAppServer(const Handler& handler) : m_handler(handler) {}
QuStopAppServer::~QuStopAppServer() = default;

bool QuStopAppServer::BuildResponse(ipc::QuPDU& request, ipc::QuPDU&) {
  const std::string application = request.GetString();
  const int pid = request.GetInt32();
  RequireHandler(m_handler);
  m_handler(boost::tuples::make_tuple(request.GetRemoteAddressAsString(), application, pid));
  return true;
}

QuReloadCompClient::QuReloadCompClient(const std::list<int>& pids) : m_pids(pids.begin(), pids.end()) {}
QuReloadCompClient::~QuReloadCompClient() = default;

bool QuReloadCompClient::BuildRequest(ipc::QuPDU& request) {
  // The count goes first because the server loops by it: ids 10 and 20 are sent as 2, 10, 20.
  if (!request.AddInt32(static_cast<int32_t>(m_pids.size()))) return false;
  for (int pid : m_pids) {
    if (!request.AddInt32(pid)) return false;
  }
  return true;
}

bool QuReloadCompClient::ParseResponse(ipc::QuPDU&) { return true; }

QuReloadCompServer::QuReloadCompServer(Handler* handler) : m_handler(handler), m_owned(false) {}
QuReloadCompServer::QuReloadCompServer(const Function& function)
    : m_handler(function ? new Handler(function) : new Handler()), m_owned(true) {}
QuReloadCompServer::~QuReloadCompServer() {
  // Only a handler made by the function constructor is deleted; one passed by pointer stays the
  // caller's.
  if (m_owned) delete m_handler;
}

bool QuReloadCompServer::BuildResponse(ipc::QuPDU& request, ipc::QuPDU&) {
  // A count of 0 or below is an empty list.
  const int32_t count = request.GetInt32();
  support_n::CheckListCount(count, "ReloadCompServer", "process ids");
  std::list<int> pids;
  for (int32_t index = 0; index < count; ++index) pids.push_back(request.GetInt32());
  // A null pointer must be caught before the dereference below; it raises the same exception as an
  // empty handler.
  if (m_handler == nullptr) throw boost::bad_function_call();
  RequireHandler(*m_handler);
  // The list lives on this stack frame, so the handler may change it but must neither keep nor
  // delete the pointer.
  std::list<int>* const list = &pids;
  return (*m_handler)(list);
}

}  // namespace velld
}  // namespace quelt
