#pragma once

// "Message queue": the reports the agent owes the central server (scan begins and ends, infections, statistics,
// configuration saves, executed jobs), kept until the server has answered them. The queues live in the cache items
// "stat-queue", "conf-queue" and "jobx-queue" and in a journal beside each (msg_queue_journal.h): every enqueue
// appends its record to the journal and syncs it before it returns, and every answer appends its removal, unsynced
// (the page cache keeps it through a kill -9; a power cut that loses it only sends the record again); an item is
// rewritten whole when its journal has outgrown it and at stop, which leaves no journal. A record leaves the queue
// only after the server answered its command, so nothing accepted is lost on a lost link, SIGTERM, kill -9 or power
// loss; a record whose answer was cut off is sent again (at least once). An enqueue whose record cannot be stored
// throws record_not_stored_t, and the record is not queued; but an end of a run or a job's report, whose sender is
// gone and cannot be told, is held in memory instead and stored (then sent) at a later write. A report made for a
// local user other than root and the agent's own (the user whose request the calling thread serves; TCP peers count
// as one) is refused the same way once it would not fit that user's share of the statistics queue: a sixteenth of
// the item's 16 MiB for each user, half of it for all of them; the line "[Msg queue] Report not stored: ..." is
// limited per user as the local server's failure lines are. Failing writes are logged as msg_queue_failure_log.h
// says. A reload that names another cache directory moves the queue there. The export run, which may run beside a
// daemon on the same directory, keeps its records in memory and leaves the stored queue alone.
//
// The statistics-family records (begin, end, virus, statistics) go out one at a time in arrival order; saves and
// job reports are handed to the client at once. A later save for an application replaces the queued one.
//
// Threads: the enqueues and configs_sent run on any thread; the connector's signals and the commands' completions
// on the io_service's threads. One recursive mutex guards all state, held while commands go to the client (a
// completion may run inside the hand-over). The files are written without it, one batch at a time; callers wait
// for the batch that holds their record.

#include <chrono>
#include <stdexcept>
#include <string>

#include "agent/app_config.h"
#include "agent/subsystem.h"

extern const char msgq_name[];

// Raised by an enqueue whose record could not be stored: neither the journal nor the item written whole could be
// written (a full disk, an item past the size cap). The record was taken out of its queue and is never sent.
class record_not_stored_t : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class msg_queue_t : public subsystem_base_t<&msgq_name> {
 public:
  // A drop of the server data discards what was queued before it. What is queued after it belongs to the station's
  // next identity: it is kept and stored as always, and goes out after the next successful login (add_statistics
  // sends at once all the same). Until that login the cache item queue_cleared_item (hq_cache.h) marks the queue
  // cleared, so a drop repeated before it, in this run or after a restart, discards nothing. Each returns once its
  // record is stored, or throws record_not_stored_t: also, once the queue is stopping, every enqueue but
  // add_statistics, whose record is then queued by no one.
  virtual void add_begin(const std::string& run_id, unsigned int app_id, const std::string& user,
                         unsigned int engine_version, unsigned int virus_records) = 0;
  // Not refused for a write that fails: the record is held and stored with the queue's next write that succeeds,
  // tried again every store_retry. Refused only once the queue is stopping.
  virtual void add_end(const std::string& run_id, unsigned int app_id, unsigned int end_code) = 0;
  virtual void save_config(unsigned int app_id, const app_config_t& config) = 0;
  // object, object_info and origin_info are in the local code page.
  virtual void add_virus(const std::string& origin, unsigned int origin_number, unsigned int object_code,
                         unsigned int infection_type, unsigned int treatment, const std::string& infection,
                         const std::string& object, const std::string& object_info,
                         const std::string& origin_info) = 0;
  // Queued in every state: statistics are never thrown away.
  virtual void add_statistics(const std::string& text) = 0;
  // The report of a finished (or skipped) scheduled job, JOBEXECUTED. Held as add_end's record is when its write
  // fails; refused only once the queue is stopping.
  virtual void add_job_executed(bool result, const std::string& job_name, const std::string& message) = 0;
  // True when no configuration save is queued. Throws std::runtime_error "configuration was refused by the
  // server" once the server refused a save that no later save of that application replaced.
  virtual bool configs_sent() const = 0;
};

// The queue's waits; the agent's are these defaults, tests pass short ones.
struct msg_queue_options_t {
  // The bound on stop's wait for the commands in flight. A reply already on its way spares the server a duplicate;
  // one the server withholds must not hold the stop: past the bound the record is stored as any other and sent again
  // at the next connection (at least once).
  std::chrono::milliseconds stop_wait{200};
  std::chrono::milliseconds failure_lines{60000};  // the least time between two lines about failing writes
  std::chrono::milliseconds store_retry{5000};     // how often a held record is written again
};

msg_queue_t* create_msg_queue(agent_t* agent, const msg_queue_options_t& options = msg_queue_options_t());
