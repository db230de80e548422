#include "ipc/session/qu_protocol.h"

namespace quelt {
namespace ipc {

QuProtocol::~QuProtocol() = default;

QuPDU* QuProtocol::CreateUnit() { return new QuDdpUnit; }

}  // namespace ipc
}  // namespace quelt
