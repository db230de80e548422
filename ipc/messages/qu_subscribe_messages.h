#pragma once

// The subscription message of the local protocol (0x2010): a program names the socket on which it listens for the
// agent's change notices of its configuration and rights. Answered with the common header. Failures inside
// ParseResponse and BuildResponse are logged at error level, then raised again unchanged.

#include <boost/function.hpp>
#include <boost/tuple/tuple.hpp>
#include <string>

#include "ipc/messages/qu_message_base.h"

namespace quelt {
namespace velld {

class QuSubscribeClient : public QuMessage<ipc::QuClientProtocol, 0x2010> {
 public:
  // A pid of 0 stands for the calling process.
  QuSubscribeClient(int application, const std::string& component, const std::string& socket, int pid);
  ~QuSubscribeClient() override;
  bool BuildRequest(ipc::QuPDU& request) override;
  // Raises QuException on a response type other than 2 or a code other than 1.
  bool ParseResponse(ipc::QuPDU& response) override;
  // 0 until a response header has been read.
  int GetResponseCode() const { return m_code; }

 private:
  int m_code;
  int m_application;
  std::string m_component;
  int m_pid;
  std::string m_socket;
};

class QuSubscribeServer : public QuMessage<ipc::QuServerProtocol, 0x2010> {
 public:
  // (descriptor, application id, component, pid, peer address, socket address) -> success. The peer address is
  // where the request came from, the socket address what it asks notices to be sent to.
  typedef boost::function<bool(const boost::tuples::tuple<int, unsigned int, const std::string&, unsigned int,
                                                          const std::string&, std::string>&)>
      Handler;
  explicit QuSubscribeServer(const Handler& handler);
  ~QuSubscribeServer() override;
  // An empty handler raises boost::bad_function_call after the request is read.
  bool BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) override;

 private:
  Handler m_handler;
};

}  // namespace velld
}  // namespace quelt
