#include "agent/http_stat.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/log_mgr.h"
#include "agent/stat_form.h"
#include "net/http.h"
#include "net/http_string.h"
#include "net/net_init.h"
#include "net/net_utils.h"

const char hsm_name[] = "HTTP stat manager";

namespace {

const int log_info = 4;
const int log_debug2 = 11;

const char server_key[] = "StandaloneMode/StatisticsServer";
const char period_key[] = "StandaloneMode/StatisticsUpdatePeriod";
const char proxy_key[] = "StandaloneMode/StatisticsProxy";
const char proxy_auth_key[] = "StandaloneMode/StatisticsProxyAuth";
const char uuid_key[] = "StandaloneMode/UUID";
const char user_agent_text[] = "quelt-agent/unix";

const uint32_t default_period = 10;
const uint32_t min_period = 5;
const uint32_t max_period = 1000000;

const int http_ok = 200;
const int http_interval_too_short = 593;
// What a talk that its interruption test ended reports.
const int http_interrupted = -1;

// The manager reads only the status and its reason phrase, never the body: a valid answer is an empty or short
// page, so 4 KiB keeps all of one, and whatever a server sends beyond it is read and dropped.
const size_t answer_prefix = 4096;

// The infections counted since the last post, by peer user, within the bounds told in the header.
class tally_t {
 public:
  void add(const quelt::ipc::QuPeerUid& user, std::string_view name, uint32_t count) {
    const auto held = users_.find(user);
    if (held != users_.end()) {
      const auto entry = held->second.counts.find(name);
      if (entry != held->second.counts.end()) {
        entry->second += count;
        return;
      }
    }
    const size_t cost = name.size() + stat_name_entry_bytes;
    const size_t would_hold = (held == users_.end() ? 0 : held->second.bytes) + cost;
    if ((!exempt(user) && would_hold > stat_name_bytes_per_user) || !make_room(cost, would_hold)) {
      unlisted_ += count;
      return;
    }
    user_names_t& names = users_[user];
    names.counts.emplace(name, count);
    names.bytes += cost;
    bytes_ += cost;
  }

  // A post's data given back, after what was counted since: within the same bounds.
  void add(const tally_t& other) {
    for (const auto& user : other.users_) {
      for (const auto& entry : user.second.counts) add(user.first, entry.first, entry.second);
    }
    unlisted_ += other.unlisted_;
  }

  infection_counts_t by_name() const {
    infection_counts_t counts;
    for (const auto& user : users_) {
      for (const auto& entry : user.second.counts) counts[entry.first] += entry.second;
    }
    return counts;
  }

  uint32_t unlisted() const { return unlisted_; }
  bool empty() const { return users_.empty() && unlisted_ == 0; }

 private:
  struct user_names_t {
    infection_counts_t counts;
    size_t bytes = 0;  // what its names cost
  };

  static bool exempt(const quelt::ipc::QuPeerUid& user) { return !user || *user == 0 || *user == ::geteuid(); }

  // Folds the names of the users holding the most until cost fits, as long as each of them holds more than
  // would_hold, what the reporting user would hold with the new name; false when the name does not fit then.
  bool make_room(size_t cost, size_t would_hold) {
    while (bytes_ + cost > stat_name_bytes) {
      const auto largest = std::max_element(users_.begin(), users_.end(), [](const auto& a, const auto& b) {
        return a.second.bytes < b.second.bytes;
      });
      if (largest == users_.end() || largest->second.bytes <= would_hold) return false;
      for (const auto& entry : largest->second.counts) unlisted_ += entry.second;
      bytes_ -= largest->second.bytes;
      users_.erase(largest);
    }
    return true;
  }

  std::map<quelt::ipc::QuPeerUid, user_names_t> users_;
  size_t bytes_ = 0;       // the sum of the users' bytes
  uint32_t unlisted_ = 0;  // infections whose names were not kept; wraps at 2^32 as the total does
};

// What one post carries.
struct stats_t {
  tally_t infections;
  uint32_t scanned = 0;

  bool empty() const { return infections.empty() && scanned == 0; }
};

class impl_t : public http_stat_mgr_t {
 public:
  impl_t(agent_t* agent, std::chrono::steady_clock::duration period_unit, std::chrono::milliseconds time_limit)
      : agent_(agent), period_unit_(period_unit), time_limit_(time_limit), timer_(agent->io_service()) {}

  void configure(const config_t& config) override {
    std::string host;
    std::string path;
    config.get_url_or(server_key, "", host, path);
    if (host.empty()) {
      agent_log(log_debug2, "[HTTP stat mgr] Statistics server is not specified - will not send stat.");
      enabled_ = false;
      cancel_timer(false);
      return;
    }
    host_ = host;
    path_ = path;
    config.get_number_or(period_key, period_, min_period, max_period, default_period);
    config.get_string_or(proxy_key, proxy_, "");
    config.get_string_or(proxy_auth_key, proxy_auth_, "");
    config.get_string_or(uuid_key, id_, "");
    if (id_.empty()) id_ = net_n::my_host_name();
    enabled_ = true;
    restart_timer();
  }

  void stop() override { cancel_timer(true); }

  void add_viruses(const std::vector<quelt::velld::ObjectInfoEx>& records,
                   const quelt::ipc::QuPeerUid& reporter) override {
    if (!enabled_) return;
    // The report's own names: a copy is made only of those the tally keeps.
    std::map<std::string_view, uint32_t> batch;
    for (const quelt::velld::ObjectInfoEx& record : records) ++batch[record.infection];
    std::lock_guard<std::mutex> lock(stats_mutex_);
    for (const auto& entry : batch) stats_.infections.add(reporter, entry.first, entry.second);
  }

  void add_scanned(const stat_counters_t& counters) override {
    if (!enabled_) return;
    const auto scanned = counters.find(0);
    if (scanned == counters.end()) return;
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_.scanned += scanned->second;
  }

 private:
  // Cancels a pending wait; after a stop no handler arms the timer again, so the io threads can run out of work.
  void cancel_timer(bool stopping) {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    stopped_ = stopping;
    timer_.cancel();
  }

  // A configure lifts an earlier stop.
  void restart_timer() {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    stopped_ = false;
    arm_timer();
  }

  void schedule_post() {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    if (!stopped_) arm_timer();
  }

  // Replaces a pending wait by one of the current period. Called with timer_mutex_ held.
  void arm_timer() {
    timer_.expires_after(period_unit_ * period_);
    timer_.async_wait([this](const boost::system::error_code& error) { on_timer(error); });
  }

  // A failed post gives its data back and keeps the timer running, then lets the error go to the io thread's loop,
  // which logs it. An abandoned post gives its data back too: it is no failure.
  void on_timer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    stats_t stats = take_stats();
    if (!stats.empty()) {
      try {
        if (!post(stats)) give_back(stats);
      } catch (...) {
        give_back(stats);
        schedule_post();
        throw;
      }
    }
    schedule_post();
  }

  stats_t take_stats() {
    stats_t taken;
    std::lock_guard<std::mutex> lock(stats_mutex_);
    std::swap(taken, stats_);
    return taken;
  }

  void give_back(const stats_t& stats) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_.infections.add(stats.infections);
    stats_.scanned += stats.scanned;
  }

  // One exchange with the server; false when it was abandoned, true when the server took it. Throws the client's
  // error or one naming the server's answer.
  bool post(const stats_t& stats) {
    net_n::http_t::stat_t record;
    net_n::http_t http([this, &http] { return abandons(http); }, &record, nullptr);
    http.set_time_limit(time_limit_);
    if (!proxy_.empty()) http.use_proxy(proxy_);
    if (!proxy_auth_.empty()) http.proxy_auth(proxy_auth_);
    http.user_agent(user_agent_text);
    http.use_cache(false);
    const uint32_t unlisted = stats.infections.unlisted();
    if (unlisted != 0) {
      agent_log(log_info, "[HTTP stat mgr] %u infections are posted without their names: more new names were "
                "reported than are kept", static_cast<unsigned>(unlisted));
    }
    const std::string body = stat_request_body(stats.infections.by_name(), unlisted, stats.scanned, id_);
    net_n::http_string_writer_t response;
    response.limit = answer_prefix;
    http.talk(response, host_, path_, nullptr, body, net_n::lstr_form_urlencoded);
    if (http.response_code == http_interrupted) {
      agent_log(log_info, stopped_ ? "[HTTP stat mgr] Post abandoned: the agent is stopping"
                                   : "[HTTP stat mgr] Post abandoned: the agent reloads its configuration");
      return false;
    }
    check_answer(http.response_code, http.response_text);
    return true;
  }

  // A stop ends a post wherever it is. So does a reload, which waits for the io thread held here and may bring the
  // server's new address, but only while the body has not gone out: from then on the server may have counted it,
  // and the data given back would be counted again with the next post. Such a post runs to its answer or its time
  // limit, and the reload waits for it.
  bool abandons(const net_n::http_t& http) const {
    return stopped_ || (agent_->reload_waiting() && !http.body_sent());
  }

  void check_answer(int code, const std::string& text) {
    if (code == http_ok) {
      agent_log(log_debug2, "[HTTP stat mgr] http response is OK");
      return;
    }
    if (code == http_interval_too_short) {
      period_ *= 2;
      throw std::runtime_error("Update interval too short. New interval: " + std::to_string(period_));
    }
    throw std::runtime_error("Server responded with code " + std::to_string(code) + ": " + text);
  }

  agent_t* const agent_;
  const std::chrono::steady_clock::duration period_unit_;
  const std::chrono::milliseconds time_limit_;
  // Written by configure, read by reports on other threads.
  std::atomic<bool> enabled_{false};

  // Written by configure and the timer's handler only, which never run at once.
  std::string host_;
  std::string path_;
  std::string proxy_;
  std::string proxy_auth_;
  std::string id_;
  uint32_t period_ = default_period;

  std::mutex stats_mutex_;
  stats_t stats_;  // guarded by stats_mutex_

  std::mutex timer_mutex_;
  boost::asio::steady_timer timer_;  // guarded by timer_mutex_
  // Written under timer_mutex_, so that no handler arms the timer after a stop; read without it by the post's
  // interruption test.
  std::atomic<bool> stopped_{false};
};

}  // namespace

http_stat_mgr_t* create_http_stat_mgr(agent_t* agent, std::chrono::steady_clock::duration period_unit,
                                      std::chrono::milliseconds time_limit) {
  return new impl_t(agent, period_unit, time_limit);
}
