#include "agent/msg_queue.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/archive/text_oarchive.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/bind/bind.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/connector.h"
#include "agent/hq_cache.h"
#include "agent/item_archive.h"
#include "agent/log_mgr.h"
#include "agent/msg_queue_failure_log.h"
#include "agent/msg_queue_journal.h"
#include "agent/msg_queue_records.h"
#include "agent/protected_file.h"
#include "ipc/qu_peer_log_limit.h"
#include "ipc/session/qu_session.h"
#include "kern/timestamp.h"
#include "net2/proto/a2s/client.h"
#include "quelt_paths.h"

const char msgq_name[] = "Message queue";

namespace {

using net2::proto::a2s::cmd_outcome;

const int log_error = 1;
const int log_warning = 2;
const int log_info = 4;
const int log_debug2 = 11;

const char cache_dir_key[] = "EnterpriseMode/CacheDir";
const char default_cache_dir[] = QUELT_VAR_DIR "/agent";

typedef boost::intrusive_ptr<stat_cmd_t> stat_ptr;
typedef boost::intrusive_ptr<conf_cmd_t> conf_ptr;
typedef boost::intrusive_ptr<jobx_cmd_t> jobx_ptr;

// The three cache items, in the order they are loaded and stored.
enum item_t { stat_item, conf_item, jobx_item, item_count };
const char* const item_names[item_count] = {"stat-queue", "conf-queue", "jobx-queue"};

const char* result_text(bool ok) { return ok ? "OK" : "FAIL"; }

using quelt::ipc::QuPeerUid;

// The statistics queue is one cache item, written whole within max_protected_payload, that every local user's
// daemons report into; until the server has taken their records one by one, it is all the reports anybody can make.
// So an unprivileged user (each uid, TCP peers together as one) may hold at most a sixteenth of it, and all of them
// together half: whatever other users send, each of at least eight users keeps room for some thousand records, and
// root's and the agent's own user's daemons, which the suite runs as, the other half.
const size_t user_share_bytes = max_protected_payload / 16;
const size_t users_share_bytes = max_protected_payload / 2;

std::string user_text(const QuPeerUid& uid) {
  return uid ? "user " + std::to_string(*uid) : std::string("an unknown user");
}

// The item's text of a queue; empty for an empty queue, which has no item.
template <class T>
std::string archive_text(const T& container) {
  if (container.empty()) return std::string();
  std::ostringstream text;
  {
    boost::archive::text_oarchive archive(text);
    archive << container;
  }
  return text.str();
}

bool file_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

class impl_t : public msg_queue_t {
 public:
  impl_t(agent_t* agent, const msg_queue_options_t& options)
      : agent_(agent),
        stop_limit_(options.stop_wait),
        store_retry_(options.store_retry),
        failure_lines_(options.failure_lines),
        retry_timer_(agent->io_service()),
        recovery_line_timer_(agent->io_service()),
        failure_log_(options.failure_lines) {}

  void init() override {
    connector_t* connector = agent_->holder<connector_t>();
    connector->on_connected.connect(0, boost::bind(&impl_t::send_pending, self()));
    connector->on_drop_server_data.connect(boost::bind(&impl_t::clear_all, self()));
    client_ = connector->client();
  }

  // The stored queues are read at the first configure only; a reload that names another cache directory moves them
  // there, as the cache manager moves.
  void configure(const config_t& config) override {
    if (!keeps_files()) return;
    std::string dir;
    config.get_string_or(cache_dir_key, dir, default_cache_dir);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    if (is_started()) {
      if (dir != cache_dir_) move_to(dir);
      return;
    }
    cache_dir_ = dir;
    open_journals();
    wait_stored(load_queues());
  }

  void stop() override;

  void add_begin(const std::string& run_id, unsigned int app_id, const std::string& user,
                 unsigned int engine_version, unsigned int virus_records) override {
    add_stat_record(new begin_cmd_t(run_id, app_id, user, engine_version, virus_records), false);
  }
  void add_end(const std::string& run_id, unsigned int app_id, unsigned int end_code) override {
    add_stat_record(new end_cmd_t(run_id, app_id, end_code), false, true);
  }
  void add_virus(const std::string& origin, unsigned int origin_number, unsigned int object_code,
                 unsigned int infection_type, unsigned int treatment, const std::string& infection,
                 const std::string& object, const std::string& object_info,
                 const std::string& origin_info) override {
    add_stat_record(new virus_cmd_t(origin, origin_number, object_code, infection_type, treatment, infection, object,
                                    object_info, origin_info),
                    false);
  }
  void add_statistics(const std::string& text) override { add_stat_record(new statistics_cmd_t(text), true); }

  void save_config(unsigned int app_id, const app_config_t& config) override;
  void add_job_executed(bool result, const std::string& job_name, const std::string& message) override;
  bool configs_sent() const override;

 private:
  enum state_t { running = 0, cleared = 1, stopping = 2, stopped = 3 };
  typedef boost::unique_lock<boost::recursive_mutex> lock_t;

  boost::intrusive_ptr<impl_t> self() { return boost::intrusive_ptr<impl_t>(this); }
  // The export run may run beside a daemon on the same cache directory, whose queue it must leave whole: it does
  // not read, write or remove the stored queues, and a save it cannot deliver fails the run.
  bool keeps_files() const { return agent_->mode() != run_mode_t::export_config; }
  // The check-only run writes nothing either: the cache manager stores nothing for it, and a journal emptied after
  // such a store would lose what a running agent keeps there.
  bool writes_items() const { return keeps_files() && agent_->mode() != run_mode_t::check_only; }
  // A report made after a drop of the server data belongs to the station's next identity: it is kept, and goes
  // out once that identity has logged in (send_pending). Guarded by mutex_.
  bool accepting() const { return state_ == running || state_ == cleared; }
  // Once stopping, a report would be stored by no one: its caller must not tell its daemon that it was kept.
  // Guarded by mutex_.
  void refuse_unless_accepting() const {
    if (!accepting()) throw record_not_stored_t("Failed to store the report: the message queue is stopping");
  }

  // held: a record whose sender cannot be told that it was not stored (an end of a run) stays queued after a failed
  // write, and is stored with a later one.
  void add_stat_record(const stat_ptr& record, bool in_every_state, bool held = false);
  // Counts the record's bytes in the share of the unprivileged user whose request the calling thread serves, or
  // throws record_not_stored_t when they do not fit; a held record and the agent's own are not counted.
  void charge_served_user(const cmd_t* record, size_t bytes);
  void uncharge(const cmd_t* record);
  void send_next_statistics();
  void send_save(const conf_ptr& record);
  void send_job(const jobx_ptr& record);
  void hand_to_client(const cmd_t::command_ptr& command);
  void send_pending();
  void clear_all();
  bool marked_cleared() const;
  void mark_cleared();
  void unmark_cleared();

  void on_statistics_result(const stat_ptr& record, cmd_outcome outcome);
  void on_save_config_result(const conf_ptr& record, cmd_outcome outcome);
  void on_job_executed_result(const jobx_ptr& record, cmd_outcome outcome);

  bool anything_in_flight() const;
  void wait_for_flight(lock_t& lock);

  // Persistence. Each change of a queue is framed for its journal, or asks for the item to be written whole (a
  // compaction), and returns the change's number; wait_stored returns once a batch that began after that change
  // has been written. One thread at a time writes a batch (writing_), without the mutex.
  struct item_store_t {
    // guarded by mutex_
    std::string frames;    // the journal frames of changes not yet written
    bool sync = false;     // one of them is a record queued, whose caller waits until it is on disk
    bool compact = false;  // write the item whole at the next batch
    bool retire = false;   // and then delete the journal (stop, drop of the server data)
    // owned by the batch writer
    std::unique_ptr<journal_file_t> journal;
    bool journal_usable = true;  // false after a failure: the item is written whole until the journal is emptied
    uint64_t item_bytes = 0;     // the payload of the item on disk
    std::string base;            // the base entry of the item on disk
    // When journal_failed last logged, at most once a failure_lines_: on a nearly full disk the journal fails and
    // works by turns.
    bool journal_line_logged = false;
    std::chrono::steady_clock::time_point last_journal_line;
  };
  // One item's share of a batch.
  struct batch_part_t {
    item_t item;
    std::string frames;
    bool sync = false;
    bool compact = false;
    bool retire = false;
    std::string text;  // when compacting: the item's new text, empty for no item
  };

  std::string frame(const std::string& entry) const { return journal_frame(key_, entry); }
  uint64_t journal_added(item_t item, const std::string& entry);
  uint64_t journal_sent(item_t item, const std::string& frame);
  uint64_t compact_soon(item_t item, bool retire);
  std::string queue_text(item_t item) const;
  bool outgrown(const item_store_t& store, size_t pending) const;
  void wait_stored(uint64_t change);
  void settle_batch(uint64_t batch, const std::string (&failures)[item_count], const bool (&written)[item_count]);
  void report_batch(const std::vector<batch_part_t>& parts, const std::string (&failures)[item_count]);
  void schedule_retry();
  void retry_held(const boost::system::error_code& error);
  void schedule_recovery_line();
  void flush_recovery_line(const boost::system::error_code& error);
  void withdraw(const cmd_t* record, item_t item);
  void throw_if_withdrawn(const cmd_t* record);
  void schedule_store();
  void store_posted();
  std::vector<batch_part_t> take_batch();
  std::string append(const batch_part_t& part);
  std::string compact(const batch_part_t& part);
  void write_item(item_t item, const std::string& text);
  void journal_failed(item_store_t& store, const std::exception& error);

  void open_journals();
  void move_to(const std::string& dir);
  void remove_left_behind(const std::string& dir, item_t item, journal_file_t& journal);
  uint64_t load_queues();
  template <class T>
  void load_item(item_t item, T& container);
  template <class T>
  bool read_item(item_t item, T& container, std::string& text);
  void set_aside(const std::string& path, const std::string& why);

  agent_t* const agent_;
  const std::chrono::milliseconds stop_limit_;
  const std::chrono::milliseconds store_retry_;
  const std::chrono::milliseconds failure_lines_;
  // These three are set by the first configure, before any enqueue, and changed by a move, under mutex_ while no
  // batch is being written; a batch's writer reads them without the mutex.
  std::string cache_dir_;
  std::string key_;               // the journals' key text
  std::string sent_front_frame_;  // the same for every answered statistics record, so framed once
  // The connector owns the client. A command that the client holds back past the stop (behind a request the server
  // never answers) holds the queue through its completion, so a queue that owned the client as well would keep
  // both, and every subsystem the client's signals reach, alive past the end of the process.
  boost::weak_ptr<net2::proto::a2s::client> client_;

  mutable boost::recursive_mutex mutex_;
  std::condition_variable_any stop_wait_;  // stop's wait for the commands in flight
  std::condition_variable_any stored_;     // waits for a batch of the cache items
  boost::asio::steady_timer retry_timer_;          // the next write of held records; guarded by mutex_
  boost::asio::steady_timer recovery_line_timer_;  // a line of failure_log_ that waits; guarded by mutex_

  // guarded by mutex_
  int state_ = running;
  std::deque<stat_ptr> stat_queue_;
  // The unprivileged users' records in stat_queue_, with the bytes each counts in its user's share.
  struct charge_t {
    QuPeerUid uid;
    size_t bytes;
  };
  std::map<const cmd_t*, charge_t> charges_;
  std::map<QuPeerUid, size_t> user_bytes_;
  size_t users_bytes_ = 0;
  bool statistics_in_flight_ = false;
  // Set while send_next_statistics hands records over, so that a completion run inside the hand-over asks for the
  // next record instead of sending it nested, one stack frame per record.
  bool sending_statistics_ = false;
  bool send_statistics_again_ = false;
  std::map<unsigned int, conf_ptr> conf_queue_;
  std::set<jobx_ptr> jobx_queue_;
  std::set<unsigned int> refused_saves_;
  // Records queued but not yet stored, with the change that queued them. None goes to the client before its batch
  // is written, so that whatever the server has received survives a kill; their enqueues send them after the wait,
  // and hold them alive until then.
  struct unstored_t {
    uint64_t change;
    item_t item;
    // Set for a held record, which no enqueue waits for: it stays here, and queued, until a write of its item
    // succeeds.
    boost::intrusive_ptr<cmd_t> held;
  };
  std::map<const cmd_t*, unstored_t> unstored_;
  // Records whose batch could not be written, taken out of the queues, with the reason; their enqueues throw it.
  std::map<const cmd_t*, std::string> withdrawn_;
  item_store_t stores_[item_count];
  uint64_t changes_ = 0;
  uint64_t stored_change_ = 0;
  bool writing_ = false;
  bool store_posted_ = false;
  bool write_again_ = false;  // a posted store found a batch in progress and left its changes to the writer
  bool retry_armed_ = false;
  bool recovery_line_armed_ = false;
  msg_queue_failure_log_t failure_log_;
};

// A record reaches the client only once it is stored: what the server receives survives a kill that follows.
void impl_t::add_stat_record(const stat_ptr& record, bool in_every_state, bool held) {
  const std::string added = added_entry(record);
  uint64_t change = 0;
  {
    const log_after_unlock_t lines;
    lock_t lock(mutex_);
    if (!in_every_state) refuse_unless_accepting();
    if (!held) charge_served_user(record.get(), added.size());
    stat_queue_.push_back(record);
    change = journal_added(stat_item, added);
    unstored_[record.get()] = unstored_t{change, stat_item, held ? boost::intrusive_ptr<cmd_t>(record) : nullptr};
  }
  wait_stored(change);
  const log_after_unlock_t lines;
  lock_t lock(mutex_);
  if (state_ == running || in_every_state) send_next_statistics();
  throw_if_withdrawn(record.get());
}

// Called with mutex_ held.
void impl_t::charge_served_user(const cmd_t* record, size_t bytes) {
  const std::optional<QuPeerUid> served = quelt::ipc::QuServerSession::ServedPeer();
  if (!served || !quelt::ipc::IsLimitedPeer(*served)) return;
  const QuPeerUid& uid = *served;
  size_t& user_held = user_bytes_[uid];
  const bool user_full = user_held + bytes > user_share_bytes;
  if (user_full || users_bytes_ + bytes > users_share_bytes) {
    const size_t holding = user_full ? user_held : users_bytes_;
    if (user_held == 0) user_bytes_.erase(uid);
    static const quelt::ipc::QuPeerLineKind kind{"[Msg queue] Report not stored"};
    agent_peer_log(log_warning, kind, uid,
                   "[Msg queue] Report not stored: the pending reports of %s hold %zu bytes (limit %zu)",
                   user_full ? user_text(uid).c_str() : "unprivileged users", holding,
                   user_full ? user_share_bytes : users_share_bytes);
    throw record_not_stored_t("Failed to store the report: the user's share of the statistics queue is full");
  }
  user_held += bytes;
  users_bytes_ += bytes;
  charges_[record] = charge_t{uid, bytes};
}

// Called with mutex_ held, as a record leaves stat_queue_.
void impl_t::uncharge(const cmd_t* record) {
  const auto charge = charges_.find(record);
  if (charge == charges_.end()) return;
  const auto user = user_bytes_.find(charge->second.uid);
  user->second -= charge->second.bytes;
  if (user->second == 0) user_bytes_.erase(user);
  users_bytes_ -= charge->second.bytes;
  charges_.erase(charge);
}

void impl_t::send_next_statistics() {
  if (sending_statistics_) {
    send_statistics_again_ = true;
    return;
  }
  sending_statistics_ = true;
  do {
    send_statistics_again_ = false;
    if (statistics_in_flight_ || stat_queue_.empty() || unstored_.count(stat_queue_.front().get()) != 0) break;
    statistics_in_flight_ = true;
    const stat_ptr record = stat_queue_.front();
    agent_log(log_debug2, "[Msg queue] command sent to client-server layer.");
    cmd_t::command_ptr command =
        record->make_command(boost::bind(&impl_t::on_statistics_result, self(), record, boost::placeholders::_1));
    hand_to_client(command);
    command.reset();
  } while (send_statistics_again_);
  sending_statistics_ = false;
}

void impl_t::save_config(unsigned int app_id, const app_config_t& config) {
  const conf_ptr record(new conf_cmd_t(app_id, config));
  const std::string added = added_entry(record);
  uint64_t change = 0;
  {
    lock_t lock(mutex_);
    refuse_unless_accepting();
    conf_queue_[app_id] = record;
    refused_saves_.erase(app_id);
    change = journal_added(conf_item, added);
    unstored_[record.get()] = unstored_t{change, conf_item, nullptr};
  }
  wait_stored(change);
  const log_after_unlock_t lines;
  lock_t lock(mutex_);
  throw_if_withdrawn(record.get());
  const auto queued = conf_queue_.find(app_id);
  if (state_ == running && queued != conf_queue_.end() && queued->second == record && !record->in_flight) {
    send_save(record);
  }
}

// A job's run is over when it is reported, and nobody is left to be told that its report was not stored: the report
// is held, as an end of a run is, queued until a write of its item succeeds (at the retry, or with any later write),
// and sent by the batch that stored it (settle_batch).
void impl_t::add_job_executed(bool result, const std::string& job_name, const std::string& message) {
  const jobx_ptr record(new jobx_cmd_t(result, job_name, message));
  const std::string added = added_entry(record);
  uint64_t change = 0;
  {
    lock_t lock(mutex_);
    refuse_unless_accepting();
    jobx_queue_.insert(record);
    change = journal_added(jobx_item, added);
    unstored_[record.get()] = unstored_t{change, jobx_item, record};
  }
  wait_stored(change);
}

void impl_t::send_save(const conf_ptr& record) {
  record->in_flight = true;
  agent_log(log_debug2, "[Msg queue] command sent to client-server layer.");
  hand_to_client(
      record->make_command(boost::bind(&impl_t::on_save_config_result, self(), record, boost::placeholders::_1)));
}

void impl_t::send_job(const jobx_ptr& record) {
  record->in_flight = true;
  agent_log(log_debug2, "[Msg queue] command sent to client-server layer.");
  hand_to_client(
      record->make_command(boost::bind(&impl_t::on_job_executed_result, self(), record, boost::placeholders::_1)));
}

// The client goes only with the connector, at the end of the process, when nothing sends any more.
void impl_t::hand_to_client(const cmd_t::command_ptr& command) {
  if (const boost::shared_ptr<net2::proto::a2s::client> client = client_.lock()) client->process_async_cmd(command);
}

bool impl_t::configs_sent() const {
  lock_t lock(mutex_);
  if (!refused_saves_.empty()) throw std::runtime_error("configuration was refused by the server");
  return conf_queue_.empty();
}

void impl_t::send_pending() {
  agent_log(log_debug2, "[Msg queue] Sending pending commands to server");
  const log_after_unlock_t lines;
  lock_t lock(mutex_);
  if (state_ == cleared) {
    state_ = running;
    unmark_cleared();
  }
  // Copies: a completion run inside a hand-over may erase from the containers.
  const std::map<unsigned int, conf_ptr> saves = conf_queue_;
  for (const auto& save : saves) {
    if (!save.second->in_flight && unstored_.count(save.second.get()) == 0) send_save(save.second);
  }
  const std::set<jobx_ptr> jobs = jobx_queue_;
  for (const jobx_ptr& job : jobs) {
    if (!job->in_flight && unstored_.count(job.get()) == 0) send_job(job);
  }
  send_next_statistics();
}

// What a cleared queue holds was made after the last drop, for the identity that has not logged in yet: a further
// drop before that login (a registration that waits, a refusal, an expired account), also one after a restart,
// keeps it. The compaction writes what is kept anew, wherever the cache manager removed the items.
void impl_t::clear_all() {
  const log_after_unlock_t lines;
  lock_t lock(mutex_);
  agent_log(log_debug2, "[Msg queue] Clearing all queues");
  if (state_ != cleared) {
    stat_queue_.clear();
    charges_.clear();
    user_bytes_.clear();
    users_bytes_ = 0;
    statistics_in_flight_ = false;
    conf_queue_.clear();
    jobx_queue_.clear();
    refused_saves_.clear();
    for (auto entry = unstored_.begin(); entry != unstored_.end();) {
      entry = entry->second.held ? unstored_.erase(entry) : std::next(entry);
    }
    state_ = cleared;
    mark_cleared();
  }
  for (int item = 0; item < item_count; ++item) compact_soon(static_cast<item_t>(item), true);
  schedule_store();
  stop_wait_.notify_all();
}

void impl_t::on_statistics_result(const stat_ptr& record, cmd_outcome outcome) {
  const bool ok = outcome != cmd_outcome::not_delivered;
  agent_log(log_debug2, "[Msg queue] Last statistic command result: %s", result_text(ok));
  const log_after_unlock_t lines;
  lock_t lock(mutex_);
  if (state_ == stopped) return;
  statistics_in_flight_ = false;
  if (ok) {
    if (!stat_queue_.empty() && stat_queue_.front() == record) {
      uncharge(record.get());
      stat_queue_.pop_front();
      journal_sent(stat_item, sent_front_frame_);
      schedule_store();
    }
    if (state_ == running) send_next_statistics();
  }
  if (state_ == stopping) stop_wait_.notify_all();
}

void impl_t::on_save_config_result(const conf_ptr& record, cmd_outcome outcome) {
  const bool ok = outcome != cmd_outcome::not_delivered;
  agent_log(log_debug2, "[Msg queue] SAVECONFIG command result: %s", result_text(ok));
  const log_after_unlock_t lines;
  lock_t lock(mutex_);
  if (state_ == stopped) return;
  const auto queued = conf_queue_.find(record->app_id);
  const bool current = queued != conf_queue_.end() && queued->second == record;
  if (!ok) {
    record->in_flight = false;
  } else if (current) {
    if (outcome == cmd_outcome::refused) {
      agent_log(log_error, "[Msg queue] The server refused the configuration of application %u; it is dropped",
                record->app_id);
      refused_saves_.insert(record->app_id);
    }
    conf_queue_.erase(queued);
    journal_sent(conf_item, frame(sent_entry(*record)));
    schedule_store();
  }
  if (state_ == stopping) stop_wait_.notify_all();
}

void impl_t::on_job_executed_result(const jobx_ptr& record, cmd_outcome outcome) {
  const bool ok = outcome != cmd_outcome::not_delivered;
  agent_log(log_debug2, "[Msg queue] JOBEXECUTED command result: %s", result_text(ok));
  lock_t lock(mutex_);
  if (state_ == stopped) return;
  if (!ok) {
    record->in_flight = false;
  } else if (jobx_queue_.erase(record) != 0) {
    journal_sent(jobx_item, frame(sent_entry(record)));
    schedule_store();
  }
  if (state_ == stopping) stop_wait_.notify_all();
}

bool impl_t::anything_in_flight() const {
  if (statistics_in_flight_) return true;
  for (const auto& save : conf_queue_) {
    if (save.second->in_flight) return true;
  }
  for (const jobx_ptr& job : jobx_queue_) {
    if (job->in_flight) return true;
  }
  return false;
}

// Waits only for the commands with the client: whatever is not in flight is stored and goes after the restart.
// A clear ends the wait, and so does the bound, so that a server withholding its reply cannot hold the stop.
void impl_t::wait_for_flight(lock_t& lock) {
  const auto deadline = std::chrono::steady_clock::now() + stop_limit_;
  const boost::shared_ptr<net2::proto::a2s::client> client = client_.lock();
  while (state_ == stopping && client && client->is_ready() && anything_in_flight()) {
    if (stop_wait_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
}

void impl_t::stop() {
  uint64_t change = 0;
  {
    lock_t lock(mutex_);
    if (state_ == running) {
      state_ = stopping;
      wait_for_flight(lock);
    }
    state_ = stopped;
    retry_timer_.cancel();
    recovery_line_timer_.cancel();
    for (int item = 0; item < item_count; ++item) change = compact_soon(static_cast<item_t>(item), true);
  }
  wait_stored(change);
}

// Framed under the mutex: a reload that moves the queue changes the key text.
uint64_t impl_t::journal_added(item_t item, const std::string& entry) {
  stores_[item].frames += frame(entry);
  stores_[item].sync = true;
  return ++changes_;
}

// A delivery's frame is not synced: a kill -9 leaves it in the page cache, and a power cut that loses it sends its
// record again, which a lost answer does anyway. Only what a caller was told is stored must be on the disk.
uint64_t impl_t::journal_sent(item_t item, const std::string& frame) {
  stores_[item].frames += frame;
  return ++changes_;
}

uint64_t impl_t::compact_soon(item_t item, bool retire) {
  stores_[item].compact = true;
  stores_[item].retire = stores_[item].retire || retire;
  return ++changes_;
}

std::string impl_t::queue_text(item_t item) const {
  switch (item) {
    case stat_item:
      return archive_text(stat_queue_);
    case conf_item:
      return archive_text(conf_queue_);
    default:
      return archive_text(jobx_queue_);
  }
}

// Past its item's size, replaying the journal costs more than reading the item written anew, and writing the item
// costs no more than what the journal took since the last time: the rewrites cost a fixed share of the appends.
bool impl_t::outgrown(const item_store_t& store, size_t pending) const {
  return store.journal->size() + pending > std::max(store.item_bytes, journal_floor);
}

// Completions do not wait for the store: the removal of a delivered record is written by a posted batch.
void impl_t::schedule_store() {
  if (store_posted_) return;
  store_posted_ = true;
  const boost::intrusive_ptr<impl_t> queue = self();
  agent_->io_service().post([queue] { queue->store_posted(); });
}

// A worker thread does not wait for a batch in progress (an enqueue's sync): that batch's writer takes the changes
// along once it is done.
void impl_t::store_posted() {
  uint64_t change = 0;
  {
    lock_t lock(mutex_);
    store_posted_ = false;
    if (writing_) {
      write_again_ = true;
      return;
    }
    change = changes_;
  }
  wait_stored(change);
}

// Called by the writer with mutex_ held, before another batch can take the queues' texts: a record whose item
// failed leaves its queue here, so that no later write stores what its caller is told was not stored. A held record
// stays until a write of its item succeeds: after a failure every batch writes that item whole (compact), and so
// holds the record. A job report stored here goes to the client at once.
void impl_t::settle_batch(uint64_t batch, const std::string (&failures)[item_count],
                          const bool (&written)[item_count]) {
  uint64_t refused = 0;
  bool held_stored = false;
  bool held_left = false;
  std::vector<jobx_ptr> stored_jobs;
  for (auto entry = unstored_.begin(); entry != unstored_.end();) {
    const unstored_t& record = entry->second;
    if (record.change > batch) {
      ++entry;
      continue;
    }
    if (record.held) {
      if (!written[record.item]) {
        held_left = true;
        ++entry;
        continue;
      }
      held_stored = true;
      if (record.item == jobx_item) stored_jobs.push_back(boost::static_pointer_cast<jobx_cmd_t>(record.held));
    } else if (!failures[record.item].empty()) {
      withdraw(entry->first, record.item);
      withdrawn_[entry->first] = failures[record.item];
      ++refused;
    }
    entry = unstored_.erase(entry);
  }
  failure_log_.refused(refused);
  if (held_left) schedule_retry();
  if (!held_stored || state_ != running) return;
  send_next_statistics();
  for (const jobx_ptr& job : stored_jobs) {
    if (jobx_queue_.count(job) != 0 && !job->in_flight) send_job(job);
  }
}

// Called by the writer with mutex_ held, after settle_batch has counted the reports the batch refused.
void impl_t::report_batch(const std::vector<batch_part_t>& parts, const std::string (&failures)[item_count]) {
  if (parts.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  for (const std::string& failure : failures) {
    if (!failure.empty()) return failure_log_.failed(failure, now);
  }
  if (failure_log_.stored(now)) schedule_recovery_line();
}

// Called with mutex_ held.
void impl_t::schedule_recovery_line() {
  if (recovery_line_armed_ || state_ == stopped) return;
  recovery_line_armed_ = true;
  recovery_line_timer_.expires_at(failure_log_.recovery_due());
  const boost::intrusive_ptr<impl_t> queue = self();
  recovery_line_timer_.async_wait(
      [queue](const boost::system::error_code& error) { queue->flush_recovery_line(error); });
}

void impl_t::flush_recovery_line(const boost::system::error_code& error) {
  const log_after_unlock_t lines;
  lock_t lock(mutex_);
  recovery_line_armed_ = false;
  if (error || state_ == stopped) return;
  if (failure_log_.flush(std::chrono::steady_clock::now())) schedule_recovery_line();
}

// Called with mutex_ held. Nothing else may write again soon: the daemon whose end of a run is held is gone.
void impl_t::schedule_retry() {
  if (retry_armed_ || state_ == stopped) return;
  retry_armed_ = true;
  retry_timer_.expires_after(store_retry_);
  const boost::intrusive_ptr<impl_t> queue = self();
  retry_timer_.async_wait([queue](const boost::system::error_code& error) { queue->retry_held(error); });
}

void impl_t::retry_held(const boost::system::error_code& error) {
  uint64_t change = 0;
  {
    lock_t lock(mutex_);
    retry_armed_ = false;
    if (error || state_ == stopped) return;
    for (const auto& entry : unstored_) {
      if (entry.second.held) change = compact_soon(entry.second.item, false);
    }
  }
  wait_stored(change);
}

template <class Queue, class Match>
void erase_first(Queue& queue, Match match) {
  const auto found = std::find_if(queue.begin(), queue.end(), match);
  if (found != queue.end()) queue.erase(found);
}

// A record not yet stored was never handed to the client, so nothing is in flight for it. A save that replaced an
// older one of its application leaves none queued: its caller learns that the newer one was not kept.
void impl_t::withdraw(const cmd_t* record, item_t item) {
  const auto same = [record](const auto& queued) { return queued.get() == record; };
  switch (item) {
    case stat_item:
      uncharge(record);
      return erase_first(stat_queue_, same);
    case conf_item:
      return erase_first(conf_queue_, [&same](const auto& save) { return same(save.second); });
    default:
      return erase_first(jobx_queue_, same);
  }
}

// Called with mutex_ held by the enqueue of the record, which holds it alive.
void impl_t::throw_if_withdrawn(const cmd_t* record) {
  const auto failed = withdrawn_.find(record);
  if (failed == withdrawn_.end()) return;
  const std::string why = failed->second;
  withdrawn_.erase(failed);
  throw record_not_stored_t("Failed to store the report: " + why);
}

// The lines of the batches, and of their writes, are written once the mutex is let go. The loop waits on the disk,
// its own writes and another writer's, for as long as changes keep coming (write_again_): what it holds is written
// before each of those waits, so that its lines neither pile up nor wait on the disk, and a process ended around a
// held write has them. They are written before this thread takes the writer's turn, never while it holds it: the
// reload's move and the stop wait for that turn, and a log write may be held by its disk.
void impl_t::wait_stored(uint64_t change) {
  log_after_unlock_t lines;
  lock_t lock(mutex_);
  while (stored_change_ < change) {
    if (lines.holds_lines()) {
      lock.unlock();
      lines.write_held();
      lock.lock();
      continue;
    }
    if (writing_) {
      stored_.wait(lock);
      continue;
    }
    writing_ = true;
    const uint64_t batch = changes_;
    const std::vector<batch_part_t> parts = take_batch();
    lock.unlock();
    std::string failures[item_count];
    bool written[item_count];
    std::fill(std::begin(written), std::end(written), !writes_items());
    for (const batch_part_t& part : parts) {
      failures[part.item] = part.compact ? compact(part) : append(part);
      written[part.item] = failures[part.item].empty();
    }
    lock.lock();
    writing_ = false;
    stored_change_ = batch;
    settle_batch(batch, failures, written);
    report_batch(parts, failures);
    stored_.notify_all();
    if (write_again_) {
      write_again_ = false;
      change = std::max(change, changes_);
    }
  }
}

// Called by the writer with mutex_ held. A compaction's text holds every change so far, so the frames of those
// changes are dropped. The check-only and the export runs write nothing (writes_items).
std::vector<impl_t::batch_part_t> impl_t::take_batch() {
  std::vector<batch_part_t> parts;
  for (int item = 0; item < item_count; ++item) {
    item_store_t& store = stores_[item];
    if (!writes_items()) {
      store.frames.clear();
      store.sync = false;
      store.compact = false;
      store.retire = false;
      continue;
    }
    if (store.frames.empty() && !store.compact) continue;
    batch_part_t part;
    part.item = static_cast<item_t>(item);
    part.compact = store.compact || !store.journal_usable || outgrown(store, store.frames.size());
    part.retire = store.retire;
    if (part.compact) {
      part.text = queue_text(part.item);
      store.frames.clear();
    } else {
      part.frames.swap(store.frames);
      part.sync = store.sync;
    }
    store.sync = false;
    store.compact = false;
    store.retire = false;
    parts.push_back(std::move(part));
  }
  return parts;
}

// Both return why the part could not be written, or nothing.
std::string impl_t::append(const batch_part_t& part) {
  item_store_t& store = stores_[part.item];
  try {
    store.journal->append(store.journal->size() == 0 ? frame(store.base) : std::string(), part.frames, part.sync);
    return std::string();
  } catch (const std::exception& e) {
    journal_failed(store, e);
  }
  // The changes are in memory only: the item written whole holds them, and those made since.
  batch_part_t whole;
  whole.item = part.item;
  whole.compact = true;
  {
    lock_t lock(mutex_);
    whole.text = queue_text(part.item);
    store.frames.clear();
    store.sync = false;
  }
  return compact(whole);
}

// The item is replaced first and the journal emptied after: killed in between, the journal left behind was begun
// on the old item and reads as stale, so nothing is applied twice.
std::string impl_t::compact(const batch_part_t& part) {
  item_store_t& store = stores_[part.item];
  try {
    write_item(part.item, part.text);
  } catch (const std::exception& e) {
    lock_t lock(mutex_);
    store.compact = true;
    store.retire = store.retire || part.retire;
    return *e.what() != '\0' ? e.what() : "the cache gave no reason";
  }
  store.item_bytes = part.text.size();
  store.base = base_entry(part.text);
  try {
    if (part.retire) {
      store.journal->remove();
    } else {
      store.journal->empty();
    }
    store.journal_usable = true;
  } catch (const std::exception& e) {
    journal_failed(store, e);
  }
  return std::string();
}

// An empty queue is no item at all.
void impl_t::write_item(item_t item, const std::string& text) {
  cache_t* cache = agent_->holder<cache_t>();
  if (text.empty()) {
    cache->remove(item_names[item]);
  } else {
    cache->store(item_names[item], text);
  }
}

// Logged once until the journal works again, so that a directory without one does not fill the log, and at most
// once a failure_lines_.
void impl_t::journal_failed(item_store_t& store, const std::exception& error) {
  const auto now = std::chrono::steady_clock::now();
  if (store.journal_usable && (!store.journal_line_logged || now - store.last_journal_line >= failure_lines_)) {
    agent_log(log_error, "[Msg queue] Failed to write journal, the queue's item is written whole instead: %s",
              error.what());
    store.journal_line_logged = true;
    store.last_journal_line = now;
  }
  store.journal_usable = false;
}

// The key text of the items scrambled under the directory. A directory that cannot be read leaves the journals
// unusable, and every change is written through the cache manager.
void impl_t::open_journals() {
  try {
    key_ = dir_key_text(cache_dir_);
  } catch (const std::exception&) {
    key_.clear();
  }
  sent_front_frame_ = frame(sent_front_entry());
  for (int item = 0; item < item_count; ++item) {
    stores_[item].journal.reset(
        new journal_file_t(cache_dir_ + item_names[item] + journal_suffix, ::geteuid() != 0));
  }
}

// The queue is written whole into the new directory, with fresh journals there, before its files in the old one
// go: killed in between, the directory the configuration names holds every record. Under the mutex while no batch
// is written, nothing is framed or appended under the old key in the new journals.
void impl_t::move_to(const std::string& dir) {
  std::unique_ptr<journal_file_t> old_journals[item_count];
  const std::string old_dir = cache_dir_;
  uint64_t change = 0;
  {
    lock_t lock(mutex_);
    while (writing_) stored_.wait(lock);
    cache_dir_ = dir;
    for (int item = 0; item < item_count; ++item) {
      old_journals[item] = std::move(stores_[item].journal);
      stores_[item].journal_usable = true;
    }
    open_journals();
    for (int item = 0; item < item_count; ++item) change = compact_soon(static_cast<item_t>(item), false);
  }
  wait_stored(change);
  if (agent_->mode() == run_mode_t::check_only) return;
  const log_after_unlock_t lines;
  lock_t lock(mutex_);
  for (int item = 0; item < item_count; ++item) {
    // A queue that did not reach the new directory (a failed write, the cache's refusal under root) keeps its copy.
    const bool moved = !stores_[item].compact && (queue_text(static_cast<item_t>(item)).empty() ||
                                                  file_exists(cache_dir_ + item_names[item]));
    if (moved) remove_left_behind(old_dir, static_cast<item_t>(item), *old_journals[item]);
  }
}

void impl_t::remove_left_behind(const std::string& dir, item_t item, journal_file_t& journal) {
  try {
    journal.remove();
  } catch (const std::exception& e) {
    agent_log(log_error, "[Msg queue] Failed to delete message queues from cache: %s", e.what());
  }
  const std::string path = dir + item_names[item];
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    agent_log(log_error, "[Msg queue] Failed to delete message queues from cache: %s: %s", path.c_str(),
              std::strerror(errno));
  }
}

// The cleared state outlives the run in the cache manager's marker item, which the manager reads at every drop.
// Whether it exists is what counts: a marker that cannot be read still tells of a drop. Called with mutex_ held, as
// are the two below, so that the marker and the state change together.
bool impl_t::marked_cleared() const {
  try {
    std::string stamp;
    agent_->holder<cache_t>()->load(queue_cleared_item, stamp);
  } catch (const cache_item_missing_t&) {
    return false;
  } catch (const std::exception&) {
  }
  return true;
}

// A drop at a start, before the queue is configured, finds it running whatever the marker says: the marker keeps
// the time of the drop that cleared the queue first.
void impl_t::mark_cleared() {
  if (!keeps_files() || marked_cleared()) return;
  try {
    store_cached(*agent_->holder<cache_t>(), queue_cleared_item, timestamp_t().to_string());
  } catch (const std::exception& e) {
    agent_log(log_error, "[Msg queue] Failed to keep the clearing of the queues: %s", e.what());
  }
}

// Left behind, the marker would keep a later drop from discarding what this identity queued.
void impl_t::unmark_cleared() {
  if (!keeps_files()) return;
  try {
    agent_->holder<cache_t>()->remove(queue_cleared_item);
  } catch (const std::exception& e) {
    agent_log(log_error, "[Msg queue] Failed to delete the mark of the cleared queues: %s", e.what());
  }
}

// Returns the change that the compactions of the journals found hold. A queue marked cleared stays so until a login.
uint64_t impl_t::load_queues() {
  lock_t lock(mutex_);
  if (marked_cleared()) state_ = cleared;
  load_item(stat_item, stat_queue_);
  load_item(conf_item, conf_queue_);
  load_item(jobx_item, jobx_queue_);
  return changes_;
}

// The item, then its journal replayed over it. A journal that had anything in it is compacted at once, so the run
// begins from a plain item. A damaged journal keeps what it held before the damage and is set aside as
// "<item>.journal.bad"; so is a journal whose item was set aside, as it cannot be applied to anything.
template <class T>
void impl_t::load_item(item_t item, T& container) {
  item_store_t& store = stores_[item];
  std::string text;
  const bool item_sound = read_item(item, container, text);
  store.item_bytes = text.size();
  store.base = base_entry(text);
  const std::string& path = store.journal->path();
  std::string bytes;
  try {
    bytes = read_journal_file(path);
  } catch (const std::exception& e) {
    set_aside(path, path + ": " + e.what());
    compact_soon(item, false);
    return;
  }
  if (bytes.empty()) return;
  compact_soon(item, false);
  if (!item_sound) {
    set_aside(path, path + ": the journal of an item set aside");
    return;
  }
  const journal_replay_t replay = replay_journal(key_, text, bytes, container);
  if (replay.torn) agent_log(log_info, "[Msg queue] Ignored the cut-off last entry of %s", path.c_str());
  if (!replay.damage.empty()) set_aside(path, path + ": " + replay.damage);
}

// A missing item is an empty queue. Any other failure keeps the item's bytes aside as "<item>.bad" for a look by
// hand, and that queue starts empty; the other items load all the same.
template <class T>
bool impl_t::read_item(item_t item, T& container, std::string& text) {
  container.clear();
  try {
    agent_->holder<cache_t>()->load(item_names[item], text);
  } catch (const std::exception& e) {
    text.clear();
    if (!file_exists(cache_dir_ + item_names[item])) return true;
    set_aside(cache_dir_ + item_names[item], e.what());
    return false;
  }
  try {
    decode_item(text, container);
  } catch (const std::exception& e) {
    container.clear();
    text.clear();
    set_aside(cache_dir_ + item_names[item], e.what());
    return false;
  }
  drop_null_records(container);
  return true;
}

void impl_t::set_aside(const std::string& path, const std::string& why) {
  agent_log(log_warning, "[Msg queue] Failed to load message queues from cache: %s", why.c_str());
  if (std::rename(path.c_str(), (path + ".bad").c_str()) != 0) {
    agent_log(log_error, "[Msg queue] Cannot rename \"%s\" aside: %s", path.c_str(), std::strerror(errno));
  }
}

}  // namespace

msg_queue_t* create_msg_queue(agent_t* agent, const msg_queue_options_t& options) {
  return new impl_t(agent, options);
}
