/*
 * Encodes a subscription request on the client and answers it on the server. Both sides rely on
 * one field order, application, component, pid, socket: BuildRequest adds the fields, and
 * BuildResponse takes the first three through ReadComponentRequest and the socket text after them.
 * The handler's result goes into the response header, and ParseResponse has the header's code put
 * in m_code.
 */
#include "ipc/messages/qu_subscribe_messages.h"

#include <unistd.h>

#include "ipc/messages/qu_message_support.h"
#include "ipc/qu_exception.h"

namespace quelt {
namespace velld {

QuSubscribeClient::QuSubscribeClient(int application, const std::string& component, const std::string& socket,
                                     int pid)
    : m_code(0),
      m_application(application),
      m_component(component),
      m_pid(pid == 0 ? static_cast<int>(getpid()) : pid),
      m_socket(socket) {}
QuSubscribeClient::~QuSubscribeClient() = default;

bool QuSubscribeClient::BuildRequest(ipc::QuPDU& request) {
  return request.AddInt32(m_application) && request.AddString(m_component) && request.AddInt32(m_pid) &&
         request.AddString(m_socket);
}

bool QuSubscribeClient::ParseResponse(ipc::QuPDU& response) {
  support_n::ParseHeaderOnly(response, "SubscribeClient", m_code);
  return true;
}

QuSubscribeServer::QuSubscribeServer(const Handler& handler) : m_handler(handler) {}
QuSubscribeServer::~QuSubscribeServer() = default;

bool QuSubscribeServer::BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) {
  try {
    const auto [descriptor, application, component, pid] = support_n::ReadComponentRequest(request);
    const std::string socket = request.GetString();
    const std::string peer = request.GetRemoteAddressAsString();
    support_n::RequireHandler(m_handler);
    // The tuple puts peer before socket; both are strings, so swapping them would still compile. A
    // false result is no error here: it is sent in the header and the method still returns true.
    const bool success = m_handler(
        boost::tuples::tuple<int, unsigned int, const std::string&, unsigned int, const std::string&, std::string>(
            descriptor, application, component, pid, peer, socket));
    if (!support_n::AddHeader(response, success)) {
      throw base::QuException("SubscribeServer::BuildResponse - error on header");
    }
    return true;
  } catch (const std::exception& error) {
    support_n::LogBuildFailure(error);
    throw;
  }
}

}  // namespace velld
}  // namespace quelt
