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

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/backend.h"
#include "agent/subsystem.h"
#include "ipc/messages/qu_stat_messages.h"

extern const char hsm_name[];

class http_stat_mgr_t : public subsystem_base_t<&hsm_name> {
 public:
  // One virus report: the infection name of each of its records; a name given n times counts n.
  virtual void add_viruses(const std::vector<quelt::velld::ObjectInfoEx>& records) = 0;
  // One global-statistics report: counter 0 (objects scanned; 0 when absent) is added to the scanned total,
  // wrapping at 2^32.
  virtual void add_scanned(const stat_counters_t& counters) = 0;
};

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
