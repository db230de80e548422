#pragma once

// Agent status (0x2011), a request without fields answered with the agent's state and substate, and client
// identification (0x2012), with which a program tells the agent who it is. Both answer with the common header.
// Failures inside ParseResponse and BuildResponse are logged at error level, then raised again unchanged.

#include <boost/function.hpp>
#include <boost/tuple/tuple.hpp>
#include <string>

#include "ipc/messages/qu_message_base.h"

namespace quelt {
namespace velld {

class QuAgentStatusClient : public QuMessage<ipc::QuClientProtocol, 0x2011> {
 public:
  QuAgentStatusClient();
  ~QuAgentStatusClient() override;
  // Appends nothing: the protocol id alone is the request.
  bool BuildRequest(ipc::QuPDU& request) override;
  // Raises QuException on a response type other than 2 or a code other than 1; state and substate then keep their
  // earlier values.
  bool ParseResponse(ipc::QuPDU& response) override;
  // 0 until a response header has been read.
  int GetResponseCode() const { return m_code; }
  // Meaningful only after a successful exchange.
  unsigned int GetState() const { return m_state; }
  unsigned int GetSubstate() const { return m_substate; }

 private:
  int m_code;
  unsigned int m_state = 0;
  unsigned int m_substate = 0;
};

class QuAgentStatusServer : public QuMessage<ipc::QuServerProtocol, 0x2011> {
 public:
  // () -> (state, substate)
  typedef boost::function<boost::tuples::tuple<unsigned int, unsigned int>()> Handler;
  explicit QuAgentStatusServer(const Handler& handler);
  ~QuAgentStatusServer() override;
  // Reads nothing from the request, so bytes that follow the id stay for the next request of the connection.
  bool BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) override;

 private:
  Handler m_handler;
};

class QuIAmClient : public QuMessage<ipc::QuClientProtocol, 0x2012> {
 public:
  // A pid of 0 stands for the calling process.
  QuIAmClient(int application, const std::string& component, const std::string& user,
              const std::string& command_line, int pid);
  ~QuIAmClient() override;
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
  std::string m_user;
  std::string m_command_line;
};

class QuIAmServer : public QuMessage<ipc::QuServerProtocol, 0x2012> {
 public:
  // (descriptor, application id, component, pid, user, command line) -> success
  typedef boost::function<bool(const boost::tuples::tuple<int, unsigned int, const std::string&, unsigned int,
                                                          const std::string&, const std::string&>&)>
      Handler;
  explicit QuIAmServer(const Handler& handler);
  ~QuIAmServer() override;
  // An empty handler raises boost::bad_function_call after the request is read.
  bool BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) override;

 private:
  Handler m_handler;
};

}  // namespace velld
}  // namespace quelt
