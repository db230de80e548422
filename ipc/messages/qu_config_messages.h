#pragma once

// Configuration messages of the local protocol: the config request (0x2003), with which a program asks for its
// component's configuration values, and the config store (0x200E), with which it hands values over. Both answer
// with the common header. Failures inside ParseResponse and BuildResponse are logged at error level, then raised
// again unchanged.

#include <boost/function.hpp>
#include <boost/tuple/tuple.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "ipc/messages/qu_message_base.h"

namespace quelt {
namespace velld {

class QuConfigClient : public QuMessage<ipc::QuClientProtocol, 0x2003> {
 public:
  // `diff` asks for a difference instead of the whole configuration.
  QuConfigClient(int application, const std::string& component, int pid, bool diff);
  ~QuConfigClient() override;
  bool BuildRequest(ipc::QuPDU& request) override;
  // Raises QuException on a response type other than 2 or a code other than 1, before any value is read. Values
  // merge into those of earlier exchanges; a key sent twice keeps the later value.
  bool ParseResponse(ipc::QuPDU& response) override;

  // The value received for the key; raises QuException (after an error line) when the key is unknown or its value
  // is empty.
  std::string GetValue(const std::string& key);
  // 0 until a response header has been read.
  int GetResponseCode() const { return m_code; }
  const std::map<std::string, std::string>& GetValues() const { return m_values; }

 private:
  int m_code;
  int m_application;
  std::string m_component;
  int m_pid;
  bool m_diff;
  std::map<std::string, std::string> m_values;
};

class QuConfigServer : public QuMessage<ipc::QuServerProtocol, 0x2003> {
 public:
  // (descriptor, application id, component, pid, diff, peer address) -> (success, values)
  typedef boost::function<boost::tuples::tuple<bool, std::map<std::string, std::string>>(
      const boost::tuples::tuple<int, unsigned int, std::string, unsigned int, bool, std::string>&)>
      Handler;
  explicit QuConfigServer(const Handler& handler);
  ~QuConfigServer() override;
  // Request types other than 1 and 3 raise QuException before anything else is read. The values are sent even
  // when the handler answers false. An empty handler raises boost::bad_function_call after the request is read.
  bool BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) override;

 private:
  Handler m_handler;
};

class QuConfigStoreClient : public QuMessage<ipc::QuClientProtocol, 0x200E> {
 public:
  // A pid of 0 stands for the calling process.
  QuConfigStoreClient(int application, const std::string& component, int pid);
  QuConfigStoreClient(int application, const std::string& component, int pid,
                      const std::map<std::string, std::string>& values);
  ~QuConfigStoreClient() override;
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
  std::map<std::string, std::string> m_values;
};

class QuConfigStoreServer : public QuMessage<ipc::QuServerProtocol, 0x200E> {
 public:
  // (descriptor, application id, component, pid, peer address, values) -> success
  typedef boost::function<bool(const boost::tuples::tuple<int, unsigned int, const std::string&, unsigned int,
                                                          const std::string&,
                                                          const std::map<std::string, std::string>&>&)>
      Handler;
  explicit QuConfigStoreServer(const Handler& handler);
  ~QuConfigStoreServer() override;
  // Reads the values one by one; a key sent twice keeps the later value. An empty handler raises
  // boost::bad_function_call after the request is read.
  bool BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) override;

 private:
  Handler m_handler;
};

}  // namespace velld
}  // namespace quelt
