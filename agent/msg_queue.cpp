#include "agent/msg_queue.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <boost/archive/text_oarchive.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/bind/bind.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/set.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/connector.h"
#include "agent/hq_cache.h"
#include "agent/item_archive.h"
#include "agent/log_mgr.h"
#include "agent/msg_queue_records.h"
#include "net2/proto/a2s/client.h"
#include "quelt_paths.h"

const char msgq_name[] = "Message queue";

namespace {

using net2::proto::a2s::cmd_outcome;

const int log_error = 1;
const int log_warning = 2;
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

template <class T>
std::string archive_text(const T& container) {
  std::ostringstream text;
  {
    boost::archive::text_oarchive archive(text);
    archive << container;
  }
  return text.str();
}

// An archive may hold the null pointer's tag where a record belongs; there is nothing to send for it.
template <class T>
void drop_null_records(T& records) {
  for (auto record = records.begin(); record != records.end();) {
    record = *record ? std::next(record) : records.erase(record);
  }
}

void drop_null_records(std::map<unsigned int, conf_ptr>& saves) {
  for (auto save = saves.begin(); save != saves.end();) {
    save = save->second ? std::next(save) : saves.erase(save);
  }
}

bool file_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

class impl_t : public msg_queue_t {
 public:
  impl_t(agent_t* agent, std::chrono::milliseconds stop_wait) : agent_(agent), stop_limit_(stop_wait) {}

  void init() override {
    connector_t* connector = agent_->holder<connector_t>();
    connector->on_connected.connect(0, boost::bind(&impl_t::send_pending, self()));
    connector->on_drop_server_data.connect(boost::bind(&impl_t::clear_all, self()));
    client_ = connector->client();
  }

  void configure(const config_t& config) override {
    if (is_started()) return;
    config.get_string_or(cache_dir_key, cache_dir_, default_cache_dir);
    if (!cache_dir_.empty() && cache_dir_.back() != '/') cache_dir_ += '/';
    load_queues();
  }

  void stop() override;

  void add_begin(const std::string& run_id, unsigned int app_id, const std::string& user,
                 unsigned int engine_version, unsigned int virus_records) override {
    add_stat_record(new begin_cmd_t(run_id, app_id, user, engine_version, virus_records), false);
  }
  void add_end(const std::string& run_id, unsigned int app_id, unsigned int end_code) override {
    add_stat_record(new end_cmd_t(run_id, app_id, end_code), false);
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

  void add_stat_record(const stat_ptr& record, bool in_every_state);
  void send_next_statistics();
  void send_save(const conf_ptr& record);
  void send_job(const jobx_ptr& record);
  void send_pending();
  void clear_all();

  void on_statistics_result(const stat_ptr& record, cmd_outcome outcome);
  void on_save_config_result(const conf_ptr& record, cmd_outcome outcome);
  void on_job_executed_result(const jobx_ptr& record, cmd_outcome outcome);

  bool anything_in_flight() const;
  void wait_for_flight(lock_t& lock);

  // Persistence. A change marks its item and returns the change's number; wait_stored returns once a batch that
  // began after that change has been written.
  uint64_t note_change(item_t item);
  void wait_stored(uint64_t change);
  void schedule_store();
  std::vector<std::pair<item_t, std::string>> take_dirty_texts();
  void write_items(const std::vector<std::pair<item_t, std::string>>& texts);
  void load_queues();
  template <class T>
  void load_item(item_t item, T& container);
  void set_aside(item_t item, const char* why);

  agent_t* const agent_;
  const std::chrono::milliseconds stop_limit_;
  std::string cache_dir_;
  boost::shared_ptr<net2::proto::a2s::client> client_;

  mutable boost::recursive_mutex mutex_;
  std::condition_variable_any stop_wait_;  // stop's wait for the commands in flight
  std::condition_variable_any stored_;     // waits for a batch of the cache items

  // guarded by mutex_
  int state_ = running;
  std::deque<stat_ptr> stat_queue_;
  bool statistics_in_flight_ = false;
  // Set while send_next_statistics hands records over, so that a completion run inside the hand-over asks for the
  // next record instead of sending it nested, one stack frame per record.
  bool sending_statistics_ = false;
  bool send_statistics_again_ = false;
  std::map<unsigned int, conf_ptr> conf_queue_;
  std::set<jobx_ptr> jobx_queue_;
  std::set<unsigned int> refused_saves_;
  bool dirty_[item_count] = {false, false, false};
  uint64_t changes_ = 0;
  uint64_t stored_change_ = 0;
  bool writing_ = false;
  bool store_posted_ = false;
};

// A record reaches the client only once it is stored: what the server receives survives a kill that follows.
void impl_t::add_stat_record(const stat_ptr& record, bool in_every_state) {
  uint64_t change = 0;
  {
    lock_t lock(mutex_);
    if (!in_every_state && state_ != running) return;
    stat_queue_.push_back(record);
    change = note_change(stat_item);
  }
  wait_stored(change);
  lock_t lock(mutex_);
  if (state_ == running || in_every_state) send_next_statistics();
}

void impl_t::send_next_statistics() {
  if (sending_statistics_) {
    send_statistics_again_ = true;
    return;
  }
  sending_statistics_ = true;
  do {
    send_statistics_again_ = false;
    if (statistics_in_flight_ || stat_queue_.empty()) break;
    statistics_in_flight_ = true;
    const stat_ptr record = stat_queue_.front();
    agent_log(log_debug2, "[Msg queue] command sent to client-server layer.");
    cmd_t::command_ptr command =
        record->make_command(boost::bind(&impl_t::on_statistics_result, self(), record, boost::placeholders::_1));
    client_->process_async_cmd(command);
    command.reset();
  } while (send_statistics_again_);
  sending_statistics_ = false;
}

void impl_t::save_config(unsigned int app_id, const app_config_t& config) {
  const conf_ptr record(new conf_cmd_t(app_id, config));
  uint64_t change = 0;
  {
    lock_t lock(mutex_);
    if (state_ != running) return;
    conf_queue_[app_id] = record;
    refused_saves_.erase(app_id);
    change = note_change(conf_item);
  }
  wait_stored(change);
  lock_t lock(mutex_);
  const auto queued = conf_queue_.find(app_id);
  if (state_ == running && queued != conf_queue_.end() && queued->second == record && !record->in_flight) {
    send_save(record);
  }
}

void impl_t::add_job_executed(bool result, const std::string& job_name, const std::string& message) {
  const jobx_ptr record(new jobx_cmd_t(result, job_name, message));
  uint64_t change = 0;
  {
    lock_t lock(mutex_);
    if (state_ != running) return;
    jobx_queue_.insert(record);
    change = note_change(jobx_item);
  }
  wait_stored(change);
  lock_t lock(mutex_);
  if (state_ == running && jobx_queue_.count(record) != 0 && !record->in_flight) send_job(record);
}

void impl_t::send_save(const conf_ptr& record) {
  record->in_flight = true;
  agent_log(log_debug2, "[Msg queue] command sent to client-server layer.");
  client_->process_async_cmd(
      record->make_command(boost::bind(&impl_t::on_save_config_result, self(), record, boost::placeholders::_1)));
}

void impl_t::send_job(const jobx_ptr& record) {
  record->in_flight = true;
  agent_log(log_debug2, "[Msg queue] command sent to client-server layer.");
  client_->process_async_cmd(
      record->make_command(boost::bind(&impl_t::on_job_executed_result, self(), record, boost::placeholders::_1)));
}

bool impl_t::configs_sent() const {
  lock_t lock(mutex_);
  if (!refused_saves_.empty()) throw std::runtime_error("configuration was refused by the server");
  return conf_queue_.empty();
}

void impl_t::send_pending() {
  agent_log(log_debug2, "[Msg queue] Sending pending commands to server");
  lock_t lock(mutex_);
  if (state_ == cleared) state_ = running;
  // Copies: a completion run inside a hand-over may erase from the containers.
  const std::map<unsigned int, conf_ptr> saves = conf_queue_;
  for (const auto& save : saves) {
    if (!save.second->in_flight) send_save(save.second);
  }
  const std::set<jobx_ptr> jobs = jobx_queue_;
  for (const jobx_ptr& job : jobs) {
    if (!job->in_flight) send_job(job);
  }
  send_next_statistics();
}

void impl_t::clear_all() {
  lock_t lock(mutex_);
  agent_log(log_debug2, "[Msg queue] Clearing all queues");
  stat_queue_.clear();
  statistics_in_flight_ = false;
  conf_queue_.clear();
  jobx_queue_.clear();
  refused_saves_.clear();
  state_ = cleared;
  for (int item = 0; item < item_count; ++item) note_change(static_cast<item_t>(item));
  schedule_store();
  stop_wait_.notify_all();
}

void impl_t::on_statistics_result(const stat_ptr& record, cmd_outcome outcome) {
  const bool ok = outcome != cmd_outcome::not_delivered;
  agent_log(log_debug2, "[Msg queue] Last statistic command result: %s", result_text(ok));
  lock_t lock(mutex_);
  if (state_ == stopped) return;
  statistics_in_flight_ = false;
  if (ok) {
    if (!stat_queue_.empty() && stat_queue_.front() == record) {
      stat_queue_.pop_front();
      note_change(stat_item);
      schedule_store();
    }
    if (state_ == running) send_next_statistics();
  }
  if (state_ == stopping) stop_wait_.notify_all();
}

void impl_t::on_save_config_result(const conf_ptr& record, cmd_outcome outcome) {
  const bool ok = outcome != cmd_outcome::not_delivered;
  agent_log(log_debug2, "[Msg queue] SAVECONFIG command result: %s", result_text(ok));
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
    note_change(conf_item);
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
    note_change(jobx_item);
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
  while (state_ == stopping && client_->is_ready() && anything_in_flight()) {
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
    for (int item = 0; item < item_count; ++item) change = note_change(static_cast<item_t>(item));
  }
  wait_stored(change);
}

uint64_t impl_t::note_change(item_t item) {
  dirty_[item] = true;
  return ++changes_;
}

// Completions do not wait for the store: the removal of a delivered record is written by a posted batch.
void impl_t::schedule_store() {
  if (store_posted_) return;
  store_posted_ = true;
  const boost::intrusive_ptr<impl_t> queue = self();
  agent_->io_service().post([queue] {
    uint64_t change = 0;
    {
      lock_t lock(queue->mutex_);
      queue->store_posted_ = false;
      change = queue->changes_;
    }
    queue->wait_stored(change);
  });
}

void impl_t::wait_stored(uint64_t change) {
  lock_t lock(mutex_);
  while (stored_change_ < change) {
    if (writing_) {
      stored_.wait(lock);
      continue;
    }
    writing_ = true;
    const uint64_t batch = changes_;
    const std::vector<std::pair<item_t, std::string>> texts = take_dirty_texts();
    lock.unlock();
    write_items(texts);
    lock.lock();
    writing_ = false;
    stored_change_ = batch;
    stored_.notify_all();
  }
}

std::vector<std::pair<item_t, std::string>> impl_t::take_dirty_texts() {
  std::vector<std::pair<item_t, std::string>> texts;
  if (dirty_[stat_item]) texts.emplace_back(stat_item, stat_queue_.empty() ? "" : archive_text(stat_queue_));
  if (dirty_[conf_item]) texts.emplace_back(conf_item, conf_queue_.empty() ? "" : archive_text(conf_queue_));
  if (dirty_[jobx_item]) texts.emplace_back(jobx_item, jobx_queue_.empty() ? "" : archive_text(jobx_queue_));
  for (bool& dirty : dirty_) dirty = false;
  return texts;
}

// An empty queue is no item at all. A failed write leaves the item marked, so that the next batch tries again.
void impl_t::write_items(const std::vector<std::pair<item_t, std::string>>& texts) {
  cache_t* cache = agent_->holder<cache_t>();
  for (const auto& text : texts) {
    try {
      if (text.second.empty()) {
        cache->remove(item_names[text.first]);
      } else {
        cache->store(item_names[text.first], text.second);
      }
    } catch (const std::exception& e) {
      agent_log(log_error, "[Msg queue] Failed to store message queues to cache: %s", e.what());
      lock_t lock(mutex_);
      dirty_[text.first] = true;
    }
  }
}

void impl_t::load_queues() {
  lock_t lock(mutex_);
  load_item(stat_item, stat_queue_);
  load_item(conf_item, conf_queue_);
  load_item(jobx_item, jobx_queue_);
}

// A missing item is an empty queue. Any other failure keeps the item's bytes aside as "<item>.bad" for a look by
// hand, and that queue starts empty; the other items load all the same.
template <class T>
void impl_t::load_item(item_t item, T& container) {
  container.clear();
  std::string text;
  try {
    agent_->holder<cache_t>()->load(item_names[item], text);
  } catch (const std::exception& e) {
    if (file_exists(cache_dir_ + item_names[item])) set_aside(item, e.what());
    return;
  }
  try {
    decode_item(text, container);
  } catch (const std::exception& e) {
    container.clear();
    set_aside(item, e.what());
  }
  drop_null_records(container);
}

void impl_t::set_aside(item_t item, const char* why) {
  agent_log(log_warning, "[Msg queue] Failed to load message queues from cache: %s", why);
  const std::string path = cache_dir_ + item_names[item];
  if (std::rename(path.c_str(), (path + ".bad").c_str()) != 0) {
    agent_log(log_error, "[Msg queue] Cannot rename \"%s\" aside: %s", path.c_str(), std::strerror(errno));
  }
}

}  // namespace

msg_queue_t* create_msg_queue(agent_t* agent) { return create_msg_queue(agent, std::chrono::seconds(5)); }

msg_queue_t* create_msg_queue(agent_t* agent, std::chrono::milliseconds stop_wait) {
  return new impl_t(agent, stop_wait);
}
