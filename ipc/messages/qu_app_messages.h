#pragma once

// Application control messages of the local protocol: start application (0x2009), stop application (0x200A) and
// reload components (0x2008). None has a response: the servers write nothing and the clients read nothing. These
// classes log nothing and catch nothing; read failures and handler exceptions leave BuildResponse unchanged.

#include <boost/function.hpp>
#include <boost/tuple/tuple.hpp>
#include <cstdint>
#include <list>
#include <string>

#include "ipc/messages/qu_message_base.h"

namespace quelt {
namespace velld {

class QuStartAppClient : public QuMessage<ipc::QuClientProtocol, 0x2009> {
 public:
  // Keeps copies of the fields, so the caller's values need not outlive the client.
  QuStartAppClient(const std::string& application, int pid, const std::string& user, const std::string& arguments);
  ~QuStartAppClient() override;
  bool BuildRequest(ipc::QuPDU& request) override;
  // Reads nothing and answers true.
  bool ParseResponse(ipc::QuPDU& response) override;

 private:
  std::string m_application;
  std::string m_user;
  std::string m_arguments;
  int m_pid;
};

class QuStartAppServer : public QuMessage<ipc::QuServerProtocol, 0x2009> {
 public:
  // (peer address, application name, pid, user, argument string)
  typedef boost::function<void(const boost::tuples::tuple<const std::string, const std::string, int, std::string,
                                                          std::string>&)>
      Handler;
  // Copies the handler; an empty one fails only when a request arrives.
  explicit QuStartAppServer(const Handler& handler);
  ~QuStartAppServer() override;
  // Raises boost::bad_function_call after reading the request when the handler is empty.
  bool BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) override;

 private:
  Handler m_handler;
};

class QuStopAppClient : public QuMessage<ipc::QuClientProtocol, 0x200A> {
 public:
  QuStopAppClient(const std::string& application, int pid);
  ~QuStopAppClient() override;
  bool BuildRequest(ipc::QuPDU& request) override;
  // Reads nothing and answers true.
  bool ParseResponse(ipc::QuPDU& response) override;

 private:
  std::string m_application;
  int m_pid;
};

class QuStopAppServer : public QuMessage<ipc::QuServerProtocol, 0x200A> {
 public:
  // (peer address, application name, pid)
  typedef boost::function<void(const boost::tuples::tuple<const std::string, const std::string, int>&)> Handler;
  explicit QuStopAppServer(const Handler& handler);
  ~QuStopAppServer() override;
  // Raises boost::bad_function_call after reading the request when the handler is empty.
  bool BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) override;

 private:
  Handler m_handler;
};

class QuReloadCompClient : public QuMessage<ipc::QuClientProtocol, 0x2008> {
 public:
  // Copies the ids; they are sent in the list's order.
  explicit QuReloadCompClient(const std::list<int>& pids);
  ~QuReloadCompClient() override;
  bool BuildRequest(ipc::QuPDU& request) override;
  // Reads nothing and answers true.
  bool ParseResponse(ipc::QuPDU& response) override;

 private:
  std::list<int> m_pids;
};

class QuReloadCompServer : public QuMessage<ipc::QuServerProtocol, 0x2008> {
 public:
  typedef boost::function<bool(std::list<int>* const&)> Handler;
  typedef bool (*Function)(std::list<int>* const&);
  // Uses the caller's handler, which must outlive the server.
  explicit QuReloadCompServer(Handler* handler);
  // Wraps the function in a handler of its own; a null function gives an empty handler.
  explicit QuReloadCompServer(const Function& function);
  ~QuReloadCompServer() override;
  QuReloadCompServer(const QuReloadCompServer&) = delete;
  QuReloadCompServer& operator=(const QuReloadCompServer&) = delete;
  // A count of 0 or below reads an empty list. Answers the handler's bool; writes nothing. Raises
  // boost::bad_function_call after reading the request when the handler is empty.
  bool BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) override;

 private:
  Handler* m_handler;
  bool m_owned;
};

}  // namespace velld
}  // namespace quelt
