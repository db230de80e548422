#pragma once

// The connection settings a session hands to its pool manager. A plain copyable record.

#include <cstdint>

namespace quelt {
namespace ipc {

struct ConnSettings {
  uint32_t min_connections = 0;  // a client pool keeps at least this many
  uint32_t max_connections = 0;  // a pool holds at most this many; 0: no limit
  uint32_t idle_timeout = 0;     // seconds an idle client connection lives after an exchange
  bool statistics = false;       // the pool appends statistics blocks when asked

  // Returns when acceptable; QuParameterError for a maximum above 65535 or below a minimum (a maximum of 0 is
  // always acceptable).
  void Check() const;
};

}  // namespace ipc
}  // namespace quelt
