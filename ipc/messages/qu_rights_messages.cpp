/*
 * Carries a list of right ids to a server and brings back a flag for each id its handler returns.
 * The client writes application, component, pid and a counted id list; the server reads them in
 * that order, calls the handler and writes the header, a count and pairs of id and flag.
 * ParseResponse gathers the pairs in a map, and HaveRight then looks them up, so the exchange has
 * to come before any lookup.
 */
#include "ipc/messages/qu_rights_messages.h"

#include <unistd.h>

#include "ipc/messages/qu_message_support.h"
#include "ipc/qu_exception.h"
#include "ipc/qu_log.h"

namespace quelt {
namespace velld {

// A pid of 0 is resolved here, not in BuildRequest, so an object built before a fork still sends
// the parent's pid.
QuRightsClient::QuRightsClient(int application, const std::string& component,
                               const std::vector<unsigned int>& rights, int pid)
    : m_code(0),
      m_application(application),
      m_component(component),
      m_pid(pid == 0 ? static_cast<int>(getpid()) : pid),
      m_requested(rights) {}
QuRightsClient::~QuRightsClient() = default;

bool QuRightsClient::BuildRequest(ipc::QuPDU& request) {
  // The first three fields must keep this order, because the server reads them through
  // ReadComponentRequest.
  if (!request.AddInt32(m_application) || !request.AddString(m_component) || !request.AddInt32(m_pid) ||
      !request.AddInt32(static_cast<int32_t>(m_requested.size()))) {
    return false;
  }
  for (unsigned int right : m_requested) {
    if (!request.AddInt32(static_cast<int32_t>(right))) return false;
  }
  return true;
}

bool QuRightsClient::ParseResponse(ipc::QuPDU& response) {
  try {
    support_n::ReadHeader(response, "RightsClient", m_code);
    const uint32_t count = support_n::ReadListCount(response, "RightsClient", "rights");
    for (uint32_t index = 0; index < count; ++index) {
      const unsigned int right = static_cast<uint32_t>(response.GetInt32());
      // The flag is read before the map is touched, so a response cut between id and flag adds no
      // entry for that id. Pairs read before the cut stay in the map.
      m_granted[right] = response.GetBool();
    }
    return true;
  } catch (const std::exception& error) {
    support_n::LogParseFailure(error);
    throw;
  }
}

// Uses find, not operator[], so asking for an unknown id does not insert it with a false flag.
bool QuRightsClient::HaveRight(const unsigned int& right) {
  const auto found = m_granted.find(right);
  if (found != m_granted.end()) return found->second;
  const std::string text = "RightsClient::HaveRight(" + std::to_string(right) + ") - unknown right id";
  if (ipc::GetLog().IsError()) ipc::GetLog().Write(LogClass::kError, text);
  throw base::QuException(text);
}

QuRightsServer::QuRightsServer(const Handler& handler) : m_handler(handler) {}
QuRightsServer::~QuRightsServer() = default;

bool QuRightsServer::BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) {
  try {
    const auto [descriptor, application, component, pid] = support_n::ReadComponentRequest(request);
    const uint32_t count = support_n::ReadListCount(request, "RightsServer", "rights");
    std::vector<unsigned int> rights;
    for (uint32_t index = 0; index < count; ++index) rights.push_back(static_cast<uint32_t>(request.GetInt32()));
    const std::string peer = request.GetRemoteAddressAsString();
    support_n::RequireHandler(m_handler);
    // The component and peer strings are passed as references to locals, valid only during this
    // call; the ids are passed as a copy.
    const boost::tuples::tuple<bool, std::map<unsigned int, bool>> answer =
        m_handler(boost::tuples::tuple<int, unsigned int, const std::string&, unsigned int, const std::string&,
                                       std::vector<unsigned int>>(descriptor, application, component, pid, peer,
                                                                  rights));
    const std::map<unsigned int, bool>& granted = answer.get<1>();
    // A false answer becomes code 2 and the entries still follow, but the client's ReadHeader
    // raises on that code and leaves them unread.
    if (!support_n::AddHeader(response, answer.get<0>()) ||
        !response.AddInt32(static_cast<int32_t>(granted.size()))) {
      throw base::QuException("RightsServer::BuildResponse - error on header");
    }
    for (const auto& entry : granted) {
      if (!response.AddInt32(static_cast<int32_t>(entry.first)) || !response.AddBool(entry.second)) {
        throw base::QuException("RightsServer::BuildResponse - error on option '" + std::to_string(entry.first) +
                                "'");
      }
    }
    return true;
  } catch (const std::exception& error) {
    support_n::LogBuildFailure(error);
    throw;
  }
}

}  // namespace velld
}  // namespace quelt
