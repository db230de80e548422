#pragma once

// TCP connections ("inet:<port>@<host>"). Port and host are resolved by getaddrinfo on the calling thread: the
// port as a number or a service name, the host as a name or a numeric IPv4 or IPv6 address (empty: loopback). A
// socket is made in the family of its endpoint (the local one on the server side, the remote one on the client
// side); IPv6 sockets are IPv6-only, so "inet:N@::1" and "inet:N@127.0.0.1" are two independent listeners.

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "ipc/qu_socket.h"

namespace quelt {
namespace ipc {

class QuInetSocketAddress : public QuSocketAddress {
 public:
  // Stores the spec unparsed (domain 2, endpoint 0.0.0.0:0).
  explicit QuInetSocketAddress(const std::string& spec);
  ~QuInetSocketAddress() override;

  // "inet:" at the very start, the port up to the first "@", the host after it. The spec stays as given.
  bool Parse() override;
  // Spec "inet:<address>:<port>" ("inet:[::1]:80" for IPv6): a description, it does not parse again.
  bool UpdateSpec() override;
  const std::string& Text() const override { return m_spec; }
  int GetSockaddrLength() const override;
  QuIpcAddress* Clone() const override;
  bool ReadLocalName(int handle) override;
  bool ReadRemoteName(int handle) override;
  bool SetFromSockaddr(const void* address, int length) override;
  const struct sockaddr* GetSockaddr() const override;

  virtual bool SetHost(const std::string& host, bool resolve);
  virtual bool ResolvePort(const std::string& service);
  virtual bool Resolve(bool resolve);
  virtual const char* GetHost() const { return m_host.c_str(); }

  const boost::asio::ip::tcp::endpoint& Endpoint() const { return m_endpoint; }

 private:
  bool Fail(const std::string& text);
  bool ReadName(int handle, bool local);

  boost::asio::ip::tcp::endpoint m_endpoint;
  std::string m_host;
};

class QuInetSocket : public QuSocket {
 public:
  explicit QuInetSocket(const boost::shared_ptr<io_service_runner_t>& runner);

  // Makes a close-on-exec TCP socket in the endpoint's family (closing an earlier one first), sets SO_REUSEADDR
  // and, on the server side, binds it. Raises QuSystemError after closing on failure.
  bool Create() override;
  boost::shared_ptr<QuIPC> CloneEmpty() const override;
  // SO_REUSEADDR only; the listener is not looked at.
  void InheritOptions(const QuSocket& listener) override;
  bool GetLocalSocketAddress() override;
  bool GetRemoteSocketAddress() override;

 private:
  int Family() const;
  void SetReuseAddress();
  void SetIntOption(int level, int option, int value, const std::string& name);
};

}  // namespace ipc
}  // namespace quelt
