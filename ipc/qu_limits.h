#pragma once

// Bounds on what the peers of the local protocol can make this process hold. The agent's socket is open to every
// local user, so each bound is set where no daemon of the suite comes near it, and low enough that one local user
// cannot take the service, its memory or its descriptors from the others. None is a configuration key.

#include <cstddef>
#include <cstdint>

namespace quelt {
namespace ipc {

// --- What a reader builds from one message -----------------------------------------------------------------------

// One String or Buffer: a component configuration value, a command line or an infection name is a few KiB at
// most; 16 MiB leaves room for any real text while refusing an announced 2 GiB at once.
const int32_t kMaxStringLength = 16 * 1024 * 1024;

// All bytes a unit reads in one exchange: 64 MiB is above the largest statistics batch a daemon sends and caps
// what one worker's request can cost, however its fields are cut.
const uint64_t kMaxExchangeRead = 64 * 1024 * 1024;

// Entries of one list in one message (config keys, rights ids, statistics objects, URLs, the items of a URL,
// process ids, the strings of a DDP vector). A component has some hundred keys and a statistics batch some
// thousand objects; past this bound the per-entry overhead of the containers a reader fills (a map node with two
// strings is ~100 bytes for 12 bytes on the wire) would let a request within kMaxExchangeRead hold hundreds of
// MiB, which the allocator keeps resident after the exchange.
const uint32_t kMaxListEntries = 65536;

// --- Connections and workers of a server pool, per peer user -----------------------------------------------------
// The user is the kernel's SO_PEERCRED uid of a unix-domain peer, any uid_t (QuPeerUid). Root and the server's own
// user are never limited: the suite's daemons run as those users and must always get in, and such a peer could stop
// the server by other means anyway. TCP peers, whose user is unknown, are not limited either: the server listens on
// TCP only where its configuration says so.

// Open connections of one unprivileged user. Each of the suite's daemons keeps one or two persistent connections;
// a user needs many only to hold descriptors of the server's.
const size_t kMaxConnectionsPerUser = 64;
// Open connections of all unprivileged users together. Far below the descriptor limit of the agent (1,024 at the
// least), so that its log, cache and server link always find descriptors, whatever the users do.
const size_t kMaxUnprivilegedConnections = 256;
// Users whose refusal the census logged within the last minute and so remembers, to log each user once a minute.
// Past it, further users' refusals go unlogged until the oldest expire: one person holding many subordinate uids
// must not grow the census without bound.
const size_t kMaxRefusedUsersRemembered = 1024;
// Serving threads one unprivileged user may hold at a time. A request that has begun holds its thread until it is
// complete or its time-out passes; a user that starts requests and stalls them would otherwise take every thread
// and starve the others.
const size_t kMaxServedPerUser = 1;
// How long a request of such a user may keep the last serving thread that no unprivileged user holds waiting for
// its peer: for the request's bytes, and for room for an answer the peer does not read. Without this, two users
// stalling requests would hold both threads of a default agent, and root's and the own user's daemons would wait
// out the request time-out. So unprivileged users together hold all threads but one for the whole time-out; the
// last is only lent to them, request by request, and takes the requests of root and the own user first: root never
// waits longer than this, plus the agent's own work on the lent request, for a thread, and a user stalling requests
// still leaves the others served. The agent's own work is not bounded here: a request it has read whole is carried
// out and answered, however slow its disk. A server of one thread lends that thread in the same way, so that
// unprivileged users are served there too. A daemon's request waits on its peer for milliseconds; a second is far
// above that on a loaded machine.
const int kLentServingMilliseconds = 1000;

}  // namespace ipc
}  // namespace quelt
