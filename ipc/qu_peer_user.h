#pragma once

#include <sys/types.h>

#include <optional>

namespace quelt {
namespace ipc {

// The user the kernel names for a local peer (SO_PEERCRED), or none when it names none (a TCP peer, a connection not
// accepted). Every uid_t is a user: identity mappings of directory services give uids of 2^31 and more to ordinary
// accounts, so no value of the uid may stand for "unknown" or be read through a signed type.
typedef std::optional<uid_t> QuPeerUid;

}  // namespace ipc
}  // namespace quelt
