/*
 * Makes connection objects from address specs or address objects, choosing the Unix or TCP class
 * by the address domain. The string and the copying forms of CreateIpc prepare two pointers and
 * end in the pointer form, which turns the library exceptions of MakeConnection into a log line
 * and a null pointer. The sockets are built on the factory's one m_runner, and Create is not
 * called here.
 */
#include "ipc/qu_ipc_factory.h"

#include "ipc/qu_exception.h"
#include "ipc/qu_inet_socket.h"
#include "ipc/qu_log.h"
#include "ipc/qu_unix_socket.h"

namespace quelt {
namespace ipc {

namespace {

void Debug(const std::string& text) { GetLog().Write(LogClass::kDebug, text); }

}  // namespace

QuIpcFactory::QuIpcFactory() : m_runner(io_service_runner_t::create()) {}

// Null stands for "no address given" as well as for a spec that neither parser accepts.
boost::shared_ptr<QuIpcAddress> QuIpcFactory::CreateAddress(const std::string& spec) {
  if (spec.empty() || spec == "*") return boost::shared_ptr<QuIpcAddress>();
  if (GetLog().IsDebug()) Debug("CreateAddress: creating ipc address by spec=" + spec + " ...");
  boost::shared_ptr<QuIpcAddress> unix_address(new QuUnixSocketAddress(spec));
  if (unix_address->Parse()) return unix_address;
  if (GetLog().IsDebug()) Debug("CreateAddress:   this is not an unix address");
  boost::shared_ptr<QuIpcAddress> inet_address(new QuInetSocketAddress(spec));
  if (inet_address->Parse()) return inet_address;
  if (GetLog().IsDebug()) Debug("CreateAddress: this is not an inet address");
  return boost::shared_ptr<QuIpcAddress>();
}

boost::shared_ptr<QuIPC> QuIpcFactory::CreateIpc(const std::string& local, const std::string& remote) {
  if (GetLog().IsDebug()) Debug("IPC factory: creating ipc by spec { local=" + local + ", remote=" + remote + " }");
  // Named variables are needed because the pointer form takes non-const references and may fill in
  // a missing side.
  boost::shared_ptr<QuIpcAddress> remote_address = CreateAddress(remote);
  boost::shared_ptr<QuIpcAddress> local_address = CreateAddress(local);
  return CreateIpc(local_address, remote_address);
}

boost::shared_ptr<QuIPC> QuIpcFactory::CreateIpc(const QuIpcAddress& local, const QuIpcAddress& remote) {
  if (GetLog().IsDebug()) {
    Debug("IPC factory: creating ipc by addr { local=" + local.Text() + ", remote=" + remote.Text() + " }");
  }
  // Clone returns a new object, which the pointer owns at once; the caller's own addresses are not
  // handed to the connection.
  boost::shared_ptr<QuIpcAddress> local_copy(local.Clone());
  boost::shared_ptr<QuIpcAddress> remote_copy(remote.Clone());
  return CreateIpc(local_copy, remote_copy);
}

// Only QuException and its subclasses become null; others, such as std::bad_alloc, go through to
// the caller.
boost::shared_ptr<QuIPC> QuIpcFactory::CreateIpc(boost::shared_ptr<QuIpcAddress>& local,
                                                 boost::shared_ptr<QuIpcAddress>& remote) {
  try {
    return MakeConnection(local, remote);
  } catch (const base::QuException& error) {
    if (GetLog().IsError()) GetLog().Write(LogClass::kError, std::string("IPC factory: ") + error.what());
    return boost::shared_ptr<QuIPC>();
  }
}

// Each check throws before either pointer is changed, so a refused call leaves the caller's
// pointers as they were.
boost::shared_ptr<QuIPC> QuIpcFactory::MakeConnection(boost::shared_ptr<QuIpcAddress>& local,
                                                      boost::shared_ptr<QuIpcAddress>& remote) {
  if (local && remote && local->GetDomain() != remote->GetDomain()) {
    throw base::QuException("local and remote address have different protocols families");
  }
  if (!local && !remote) throw base::QuParameterError("local and remote addresses", "not defined");
  // At least one side exists by now, and two sides agree on the domain, so either can decide.
  const int domain = remote ? remote->GetDomain() : local->GetDomain();
  boost::shared_ptr<QuIPC> connection;
  if (domain == kUnixDomain) {
    connection.reset(new QuUnixSocket(m_runner));
    if (!local) local.reset(new QuUnixSocketAddress(std::string()));
    if (!remote) remote.reset(new QuUnixSocketAddress(std::string()));
  } else if (domain == kInetDomain) {
    connection.reset(new QuInetSocket(m_runner));
    if (!local) local.reset(new QuInetSocketAddress(std::string()));
    if (!remote) remote.reset(new QuInetSocketAddress(std::string()));
  } else {
    throw base::QuException("Unknown address domain");
  }
  connection->SetLocalAddress(local);
  connection->SetRemoteAddress(remote);
  return connection;
}

}  // namespace ipc
}  // namespace quelt
