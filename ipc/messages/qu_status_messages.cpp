/*
 * Implements two small exchanges that answer with the common header: one fetches a state and
 * substate pair, the other announces the calling program. The status server takes its pair from
 * the handler and appends it after the header, where the client reads it back. The identification
 * server reads the common component fields, then user and command line, and turns the handler's
 * bool into the header's code.
 */
#include "ipc/messages/qu_status_messages.h"

#include <unistd.h>

#include "ipc/messages/qu_message_support.h"
#include "ipc/qu_exception.h"

namespace quelt {
namespace velld {

QuAgentStatusClient::QuAgentStatusClient() : m_code(0) {}
QuAgentStatusClient::~QuAgentStatusClient() = default;

bool QuAgentStatusClient::BuildRequest(ipc::QuPDU&) { return true; }

bool QuAgentStatusClient::ParseResponse(ipc::QuPDU& response) {
  try {
    support_n::ReadHeader(response, "AgentStatusClient", m_code);
    // Both numbers are read before either is kept, so a cut response leaves the earlier pair whole.
    const unsigned int state = static_cast<uint32_t>(response.GetInt32());
    // If this read throws, the assignment never happens and the state is not yet stored. The
    // response code, however, has already been updated by ReadHeader.
    m_substate = static_cast<uint32_t>(response.GetInt32());
    m_state = state;
    return true;
  } catch (const std::exception& error) {
    support_n::LogParseFailure(error);
    throw;
  }
}

QuAgentStatusServer::QuAgentStatusServer(const Handler& handler) : m_handler(handler) {}
QuAgentStatusServer::~QuAgentStatusServer() = default;

bool QuAgentStatusServer::BuildResponse(ipc::QuPDU&, ipc::QuPDU& response) {
  try {
    support_n::RequireHandler(m_handler);
    // Called before anything is appended, so a throwing handler leaves the response without a
    // header. The handler returns no success flag, which is why the header is written with true;
    // throwing is its way to report failure.
    const boost::tuples::tuple<unsigned int, unsigned int> status = m_handler();
    if (!support_n::AddHeader(response, true) || !response.AddInt32(static_cast<int32_t>(status.get<0>())) ||
        !response.AddInt32(static_cast<int32_t>(status.get<1>()))) {
      throw base::QuException("AgentStatusServer::BuildResponse - error on header");
    }
    return true;
  } catch (const std::exception& error) {
    support_n::LogBuildFailure(error);
    throw;
  }
}

// The pid is fixed at construction, so a pid of 0 means the process that built the object, even if
// a forked child sends it.
QuIAmClient::QuIAmClient(int application, const std::string& component, const std::string& user,
                         const std::string& command_line, int pid)
    : m_code(0),
      m_application(application),
      m_component(component),
      m_pid(pid == 0 ? static_cast<int>(getpid()) : pid),
      m_user(user),
      m_command_line(command_line) {}
QuIAmClient::~QuIAmClient() = default;

// Application, component and pid come first because the server reads them with
// ReadComponentRequest; user and command line follow. The chain stops at the first append that
// fails.
bool QuIAmClient::BuildRequest(ipc::QuPDU& request) {
  return request.AddInt32(m_application) && request.AddString(m_component) && request.AddInt32(m_pid) &&
         request.AddString(m_user) && request.AddString(m_command_line);
}

bool QuIAmClient::ParseResponse(ipc::QuPDU& response) {
  // Logs and raises again by itself, so a try block here would log the same failure twice.
  support_n::ParseHeaderOnly(response, "IAmClient", m_code);
  return true;
}

QuIAmServer::QuIAmServer(const Handler& handler) : m_handler(handler) {}
QuIAmServer::~QuIAmServer() = default;

bool QuIAmServer::BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) {
  try {
    const auto [descriptor, application, component, pid] = support_n::ReadComponentRequest(request);
    const std::string user = request.GetString();
    const std::string command_line = request.GetString();
    support_n::RequireHandler(m_handler);
    // The strings are references to locals, valid only until the handler returns.
    const bool success =
        m_handler(boost::tuples::tuple<int, unsigned int, const std::string&, unsigned int, const std::string&,
                                       const std::string&>(descriptor, application, component, pid, user,
                                                           command_line));
    // A handler's false is still a built response: code 2 is sent and this method returns true,
    // while the client's ParseResponse raises.
    if (!support_n::AddHeader(response, success)) {
      throw base::QuException("IAmServer::BuildResponse - error on header");
    }
    return true;
  } catch (const std::exception& error) {
    support_n::LogBuildFailure(error);
    throw;
  }
}

}  // namespace velld
}  // namespace quelt
