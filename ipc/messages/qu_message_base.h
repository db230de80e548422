#pragma once

// The unit, completeness and message id every message class of the local protocol answers alike, kept in one place
// so a client and its server cannot drift apart on them.

#include <cstdint>

#include "ipc/qu_ddp_unit.h"
#include "ipc/session/qu_protocol.h"

namespace quelt {
namespace velld {

// Protocol is ipc::QuClientProtocol or ipc::QuServerProtocol; Id is the message id on the wire.
template <typename Protocol, uint32_t Id>
class QuMessage : public Protocol {
 public:
  ipc::QuPDU* CreateUnit() override { return new ipc::QuDdpUnit; }
  bool IsComplete() override { return true; }
  uint32_t GetId() override { return Id; }
};

}  // namespace velld
}  // namespace quelt
