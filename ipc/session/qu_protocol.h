#pragma once

// Protocol objects: one kind of exchange of the local protocol, named by a 32-bit id (0: no id on the wire). They
// never touch a connection: they fill and read units that the session has bound to it. A client protocol object
// belongs to the caller of Execute; a server protocol object to whoever registered it, and is shared by every
// thread serving its id.

#include <cstdint>

#include "ipc/qu_ddp_unit.h"

namespace quelt {
namespace ipc {

class QuProtocol {
 public:
  virtual ~QuProtocol();
  // A new unit, owned by the caller.
  virtual QuPDU* CreateUnit();
  // Asked after each pass: true ends the exchange.
  virtual bool IsComplete() = 0;
  virtual uint32_t GetId() = 0;
};

class QuClientProtocol : public QuProtocol {
 public:
  // Appends the request's fields (nothing is sent yet); false reports a failure.
  virtual bool BuildRequest(QuPDU& request) = 0;
  // Reads the response's fields from the connection and keeps them; false reports a malformed or refused response.
  virtual bool ParseResponse(QuPDU& response) = 0;
};

class QuServerProtocol : public QuProtocol {
 public:
  // Reads the request, answers it and appends the response's fields; false reports a protocol error.
  virtual bool BuildResponse(QuPDU& request, QuPDU& response) = 0;
};

}  // namespace ipc
}  // namespace quelt
