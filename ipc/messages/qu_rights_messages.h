#pragma once

// The rights message of the local protocol (0x200F): a program asks which of a list of rights it has been granted
// and gets a map of right id to granted flag, answered with the common header. Failures inside ParseResponse and
// BuildResponse are logged at error level, then raised again unchanged.

#include <boost/function.hpp>
#include <boost/tuple/tuple.hpp>
#include <map>
#include <string>
#include <vector>

#include "ipc/messages/qu_message_base.h"

namespace quelt {
namespace velld {

class QuRightsClient : public QuMessage<ipc::QuClientProtocol, 0x200F> {
 public:
  // The ids are sent in the vector's order, repeats included. A pid of 0 stands for the calling process.
  QuRightsClient(int application, const std::string& component, const std::vector<unsigned int>& rights, int pid);
  ~QuRightsClient() override;
  bool BuildRequest(ipc::QuPDU& request) override;
  // Raises QuException on a response type other than 2 or a code other than 1, before any entry is read. Entries
  // merge into those of earlier exchanges; an id sent twice keeps the later flag.
  bool ParseResponse(ipc::QuPDU& response) override;

  // The flag received for the id; raises QuException (after an error line) when no response carried it.
  bool HaveRight(const unsigned int& right);
  // 0 until a response header has been read.
  int GetResponseCode() const { return m_code; }
  const std::map<unsigned int, bool>& GetRights() const { return m_granted; }

 private:
  int m_code;
  int m_application;
  std::string m_component;
  int m_pid;
  std::map<unsigned int, bool> m_granted;
  std::vector<unsigned int> m_requested;
};

class QuRightsServer : public QuMessage<ipc::QuServerProtocol, 0x200F> {
 public:
  // (descriptor, application id, component, pid, peer address, requested ids) -> (success, id -> granted)
  typedef boost::function<boost::tuples::tuple<bool, std::map<unsigned int, bool>>(
      const boost::tuples::tuple<int, unsigned int, const std::string&, unsigned int, const std::string&,
                                 std::vector<unsigned int>>&)>
      Handler;
  explicit QuRightsServer(const Handler& handler);
  ~QuRightsServer() override;
  // The entries go out in ascending id order, even when the handler answers false. An empty handler raises
  // boost::bad_function_call after the request is read.
  bool BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) override;

 private:
  Handler m_handler;
};

}  // namespace velld
}  // namespace quelt
