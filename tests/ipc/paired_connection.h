#pragma once

#include <sys/socket.h>

#include <boost/pointer_cast.hpp>

#include "ipc/qu_ipc_factory.h"
#include "ipc/qu_socket.h"

// A connection over one end of a fresh socket pair, as a pool holds an accepted one; pair[1] is the peer's end.
// Empty when the pair cannot be made.
inline quelt::ipc::QuConnection PairedConnection(int pair[2]) {
  using namespace quelt::ipc;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return QuConnection();
  QuConnection connection = QuIpcFactory::Instance()->CreateIpc("", "local:/nonexistent/peer");
  boost::static_pointer_cast<QuSocket>(connection)->Assign(pair[0]);
  connection->SetConnected(true);
  return connection;
}
