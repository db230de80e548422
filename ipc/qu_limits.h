#pragma once

// Bounds on what one peer of the local protocol can make this process hold. The agent's socket is open to every
// local user, so each bound is set where no daemon of the suite comes near it, and low enough that a worker
// serving a hostile request holds a small, fixed amount of memory however the request announces its sizes.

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

}  // namespace ipc
}  // namespace quelt
