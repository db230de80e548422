#pragma once

// "HTTP stat manager": in standalone mode, adds up the infections and scanned objects that the local daemons report
// and posts the sums periodically as a form to the statistics server ("StandaloneMode/StatisticsServer"). Without
// a server it stays idle and ignores the reports.
//
// Threads: the reports arrive on the local server's worker threads; the post runs in the timer's handler on one of
// the agent's io threads and talks to the server synchronously there. configure never overlaps the handler, as the
// agent parks its io threads for a reload. A post that fails keeps its data for the next one; so does a post that
// runs out of its time limit, and one that a stop or a reload abandons: a stop ends a post in flight within about a
// second, so that the io thread it holds can end, and so does a reload while the post's body has not gone out yet.
// A post whose body is out runs to its answer or its time limit, and the reload waits for it.
//
// The names a report gives are chosen by whoever reports, any local user among them, and are kept until a post
// succeeds, which may be never while the server is unreachable. So the names kept are bounded, counted for each peer
// user (the kernel's uid of the report's connection) apart: what a name costs is its length and the room of its
// entry. An unprivileged user keeps at most stat_name_bytes_per_user of names, all users together
// stat_name_bytes; root, the agent's own user and a peer of unknown user (TCP) only the latter. At either bound a
// count is never dropped: a report of a name the user already holds always adds to it, and one of a new name that
// does not fit adds to the unlisted count instead, which goes into the post's total but names nothing. When the
// whole store is full, the user holding the most gives way first: all its names fold into the unlisted count if it
// holds more than the reporting user would with the new name; otherwise the new name is folded. So a user flooding
// new names folds only its own, and another user's honest names keep their own entries.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/backend.h"
#include "agent/subsystem.h"
#include "ipc/messages/qu_stat_messages.h"
#include "ipc/qu_peer_user.h"

extern const char hsm_name[];

class http_stat_mgr_t : public subsystem_base_t<&hsm_name> {
 public:
  // One virus report of the peer user reporter (none: unknown): the infection name of each of its records; a name
  // given n times counts n.
  virtual void add_viruses(const std::vector<quelt::velld::ObjectInfoEx>& records,
                           const quelt::ipc::QuPeerUid& reporter) = 0;
  // One global-statistics report: counter 0 (objects scanned; 0 when absent) is added to the scanned total,
  // wrapping at 2^32.
  virtual void add_scanned(const stat_counters_t& counters) = 0;
};

// A name's bytes and the room its entry takes beside them (a tree node, the string and the allocator's headers).
const size_t stat_name_entry_bytes = 128;
// Far above the distinct names a user's daemons report in a period (a few dozen of some tens of bytes), and small
// enough that all users together keep a few MiB, whatever they name.
const size_t stat_name_bytes_per_user = 256 * 1024;
const size_t stat_name_bytes = 4 * 1024 * 1024;

// A post, with every attempt of the HTTP client, ends after two minutes at the most: a form of a few hundred bytes
// and a short answer take well under a second on a working link, so two minutes leave room for a slow proxy and a
// retry or two, while keeping the post well below the shortest period (5 minutes) and bounding how long it holds
// one of the agent's io threads.
const std::chrono::milliseconds post_time_limit = std::chrono::minutes(2);

// period_unit is the length of one unit of "StandaloneMode/StatisticsUpdatePeriod" (a minute); tests pass a short
// one so that the period's floor of 5 units does not hold them up, and a short time limit of a post.
http_stat_mgr_t* create_http_stat_mgr(agent_t* agent,
                                      std::chrono::steady_clock::duration period_unit = std::chrono::minutes(1),
                                      std::chrono::milliseconds time_limit = post_time_limit);
