#pragma once

// Limits of the IPC library against its peers. None is a configuration key: each is set well above what the suite's
// own daemons need and well below what would let one local user take the service from the others.

#include <cstddef>

namespace quelt {
namespace ipc {

// ---- Connections and workers of a server pool, per peer user (the kernel's SO_PEERCRED uid of a unix-domain
// peer). Root and the server's own user are never limited: the suite's daemons run as those users and must always
// get in, and such a peer could stop the server by other means anyway. TCP peers, whose user is unknown, are not
// limited either: the server listens on TCP only where its configuration says so.

// Open connections of one unprivileged user. Each of the suite's daemons keeps one or two persistent connections;
// a user needs many only to hold descriptors of the server's.
const size_t kMaxConnectionsPerUser = 64;
// Open connections of all unprivileged users together. Far below the descriptor limit of the agent (1,024 at the
// least), so that its log, cache and server link always find descriptors, whatever the users do.
const size_t kMaxUnprivilegedConnections = 256;
// Serving threads one unprivileged user may hold at a time. A request that has begun holds its thread until it is
// complete or its time-out passes; a user that starts requests and stalls them would otherwise take every thread
// and starve the others. With one, every other thread stays free for other users.
const size_t kMaxServedPerUser = 1;

}  // namespace ipc
}  // namespace quelt
