#pragma once

// The process-wide factory of IPC addresses and connections. It owns the library's one I/O runner thread; every
// connection it makes works on that runner. Created on first use (also when several threads use it first at the
// same time) and never destroyed. Any number of threads may call it.
//
// Address specs: "" or "*" (no address), "local:<path>" and "unix:<path>" (unix-domain, at most 107 bytes),
// "inet:<port>@<host>" (TCP); prefixes only at the very start and in lower case. Anything else is no address.

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

#include "ipc/qu_asio_sync.h"
#include "ipc/qu_singleton.h"
#include "ipc/qu_socket.h"

namespace quelt {
namespace ipc {

class QuIpcFactory : private boost::noncopyable {
 public:
  QuIpcFactory();
  static QuIpcFactory* Instance() { return patterns::QuSingleton<QuIpcFactory>::Instance(); }

  // The parsed address, or empty for "", "*" and texts of no known form. A unix path above 107 bytes raises.
  boost::shared_ptr<QuIpcAddress> CreateAddress(const std::string& spec);
  // A new, unopened connection with both addresses set (an unparsable side gets an empty address of the other
  // side's domain), or empty (logged at ERROR) when neither side is an address or the domains differ.
  boost::shared_ptr<QuIPC> CreateIpc(const std::string& local, const std::string& remote);
  // The same from address objects; an empty pointer is replaced, in the caller's variable, by the empty address
  // the connection gets.
  boost::shared_ptr<QuIPC> CreateIpc(boost::shared_ptr<QuIpcAddress>& local, boost::shared_ptr<QuIpcAddress>& remote);
  // The same from copies of the two objects.
  boost::shared_ptr<QuIPC> CreateIpc(const QuIpcAddress& local, const QuIpcAddress& remote);

  const boost::shared_ptr<io_service_runner_t>& GetRunner() const { return m_runner; }

 private:
  boost::shared_ptr<QuIPC> MakeConnection(boost::shared_ptr<QuIpcAddress>& local,
                                          boost::shared_ptr<QuIpcAddress>& remote);

  boost::shared_ptr<io_service_runner_t> m_runner;
};

}  // namespace ipc
}  // namespace quelt
