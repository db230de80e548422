/*
 * Carries configuration values between programs as string pairs: one exchange fetches a
 * component's values, the other stores them. In both directions a count precedes the pairs, and
 * one shared reader takes them into a map. The servers read the whole request before they call the
 * handler, then turn its answer into the response. Handler refusals travel in the response header,
 * while malformed requests and failed writes leave as exceptions.
 */
#include "ipc/messages/qu_config_messages.h"

#include <unistd.h>

#include "ipc/messages/qu_message_support.h"
#include "ipc/qu_exception.h"
#include "ipc/qu_log.h"
#include "kern/log_guard.h"

namespace quelt {
namespace velld {

namespace {

// The request's first field, written by QuConfigClient and checked by QuConfigServer; both sides
// must agree on these two numbers.
const int32_t kTypeWhole = 1;
const int32_t kTypeDiff = 3;

// The count is bounded and the entries are read one by one, so a request cut short ends in the unit's read
// failure, never in a reservation.
void ReadValues(ipc::QuPDU& unit, const char* reader, std::map<std::string, std::string>& values) {
  const uint32_t count = support_n::ReadListCount(unit, reader, "values");
  for (uint32_t index = 0; index < count; ++index) {
    // The key needs its own statement: in a single assignment the right side is evaluated first,
    // so the value would be read as the key.
    std::string key = unit.GetString();
    values[key] = unit.GetString();
  }
}

// Writes the pairs in key order but not their count; the caller must have added that first, since
// ReadValues starts with it.
bool AddValues(ipc::QuPDU& unit, const std::map<std::string, std::string>& values) {
  for (const auto& value : values) {
    if (!unit.AddString(value.first) || !unit.AddString(value.second)) return false;
  }
  return true;
}

// Writes for its caller: the line's call site is the caller's.
void LogError(const std::string& text, log_guard_n::site_t place = log_guard_n::here()) {
  if (ipc::GetLog().IsError()) ipc::GetLog().Write(LogClass::kError, text, place);
}

}  // namespace

QuConfigClient::QuConfigClient(int application, const std::string& component, int pid, bool diff)
    : m_code(0), m_application(application), m_component(component), m_pid(pid), m_diff(diff) {}
QuConfigClient::~QuConfigClient() = default;

bool QuConfigClient::BuildRequest(ipc::QuPDU& request) {
  return request.AddInt32(m_diff ? kTypeDiff : kTypeWhole) && request.AddInt32(m_application) &&
         request.AddString(m_component) && request.AddInt32(m_pid);
}

bool QuConfigClient::ParseResponse(ipc::QuPDU& response) {
  try {
    support_n::ReadHeader(response, "ConfigClient", m_code);
    // Entries go straight into the member map, so when a read fails midway the pairs already read
    // stay there.
    ReadValues(response, "ConfigClient", m_values);
    return true;
  } catch (const std::exception& error) {
    support_n::LogParseFailure(error);
    // The bare throw passes on the same exception object, so callers can still catch its concrete
    // type.
    throw;
  }
}

std::string QuConfigClient::GetValue(const std::string& key) {
  const auto found = m_values.find(key);
  if (found == m_values.end()) {
    // The log line gets the key through Printable, while the exception text carries it as given.
    LogError("ConfigClient::GetValue(" + ipc::Printable(key) + ") - unknown parameter");
    throw base::QuException("ConfigClient::GetValue(" + key + ") error - unknown parameter");
  }
  // A key received with an empty value counts as undefined here, yet it still shows up in
  // GetValues.
  if (found->second.empty()) {
    LogError("ConfigClient::GetValue(" + ipc::Printable(key) + ") - undefined value");
    throw base::QuException("ConfigClient::GetValue(" + key + ") error - value doesn't defined");
  }
  return found->second;
}

QuConfigServer::QuConfigServer(const Handler& handler) : m_handler(handler) {}
QuConfigServer::~QuConfigServer() = default;

bool QuConfigServer::BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) {
  try {
    const int32_t type = request.GetInt32();
    // Checked before the other fields are read, so a request of type 2, for example, fails without
    // reaching the handler.
    if (type != kTypeWhole && type != kTypeDiff) {
      throw base::QuException("ConfigServer::invalid request type ->" + std::to_string(type));
    }
    const auto [descriptor, application, component, pid] = support_n::ReadComponentRequest(request);
    support_n::RequireHandler(m_handler);
    // The two request types reach the handler as a flag: 3 gives true, 1 gives false.
    const boost::tuples::tuple<bool, std::map<std::string, std::string>> answer = m_handler(
        boost::tuples::make_tuple(descriptor, application, component, pid, type == kTypeDiff,
                                  request.GetRemoteAddressAsString()));
    const std::map<std::string, std::string>& values = answer.get<1>();
    // The handler's bool only shapes the header; count and values follow either way, in the order
    // ParseResponse reads them.
    if (!support_n::AddHeader(response, answer.get<0>()) ||
        !response.AddInt32(static_cast<int32_t>(values.size()))) {
      throw base::QuException("ConfigServer::BuildResponse - error on header");
    }
    // Writes the same pairs as AddValues, but in its own loop so that the exception can name the
    // key that failed.
    for (const auto& value : values) {
      if (!response.AddString(value.first) || !response.AddString(value.second)) {
        throw base::QuException("ConfigServer::BuildResponse - error on option '" + value.first + "'");
      }
    }
    return true;
  } catch (const std::exception& error) {
    support_n::LogBuildFailure(error);
    throw;
  }
}

QuConfigStoreClient::QuConfigStoreClient(int application, const std::string& component, int pid)
    : QuConfigStoreClient(application, component, pid, std::map<std::string, std::string>()) {}
// The pid is settled here, not when the request is built: an object made before a fork still sends
// the parent's pid from the child. QuConfigClient makes no such replacement and sends 0 as 0.
QuConfigStoreClient::QuConfigStoreClient(int application, const std::string& component, int pid,
                                         const std::map<std::string, std::string>& values)
    : m_code(0),
      m_application(application),
      m_component(component),
      m_pid(pid == 0 ? static_cast<int>(getpid()) : pid),
      m_values(values) {}
QuConfigStoreClient::~QuConfigStoreClient() = default;

bool QuConfigStoreClient::BuildRequest(ipc::QuPDU& request) {
  // The count must stand between the pid and the pairs. With a=1 and an empty b, the fields after
  // the pid are 2, a, 1, b and an empty string.
  return request.AddInt32(m_application) && request.AddString(m_component) && request.AddInt32(m_pid) &&
         request.AddInt32(static_cast<int32_t>(m_values.size())) && AddValues(request, m_values);
}

bool QuConfigStoreClient::ParseResponse(ipc::QuPDU& response) {
  support_n::ParseHeaderOnly(response, "ConfigStoreClient", m_code);
  return true;
}

QuConfigStoreServer::QuConfigStoreServer(const Handler& handler) : m_handler(handler) {}
QuConfigStoreServer::~QuConfigStoreServer() = default;

bool QuConfigStoreServer::BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) {
  try {
    const auto [descriptor, application, component, pid] = support_n::ReadComponentRequest(request);
    std::map<std::string, std::string> values;
    ReadValues(request, "ConfigStoreServer", values);
    const std::string peer = request.GetRemoteAddressAsString();
    support_n::RequireHandler(m_handler);
    // The tuple type is spelled out because it holds references, which make_tuple would turn into
    // copies. They point at this function's locals, so a handler that needs the component, peer or
    // values after it returns must copy them.
    const bool success = m_handler(boost::tuples::tuple<int, unsigned int, const std::string&, unsigned int,
                                                        const std::string&, const std::map<std::string, std::string>&>(
        descriptor, application, component, pid, peer, values));
    // A handler that answers false is no error here: the refusal goes into the header and the
    // method still returns true. Only a header that cannot be written raises.
    if (!support_n::AddHeader(response, success)) {
      throw base::QuException("ConfigStoreServer::BuildResponse - error on header");
    }
    return true;
  } catch (const std::exception& error) {
    support_n::LogBuildFailure(error);
    throw;
  }
}

}  // namespace velld
}  // namespace quelt
