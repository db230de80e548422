/*
 * Validates the limits by throwing on the first one that fails, and leaves the record unchanged.
 */
#include "ipc/session/qu_conn_settings.h"

#include <string>

#include "ipc/qu_exception.h"

namespace quelt {
namespace ipc {

void ConnSettings::Check() const {
  if (max_connections > 65535) {
    throw base::QuParameterError("ConnSettings::Check", "max number of connections",
                                 std::to_string(max_connections) + "(too much)");
  }
  // Zero means no limit, so it returns before the comparison: min 5 with max 0 would otherwise be
  // refused.
  if (max_connections == 0) return;
  if (max_connections < min_connections) {
    throw base::QuParameterError("ConnSettings::Check", "min is greater than max",
                                 std::to_string(min_connections) + ">" + std::to_string(max_connections));
  }
}

}  // namespace ipc
}  // namespace quelt
