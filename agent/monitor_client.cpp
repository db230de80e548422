#include "agent/monitor_client.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/log_mgr.h"
#include "agent/name_lookups.h"
#include "ipc/messages/qu_app_messages.h"
#include "ipc/qu_ipc_factory.h"
#include "ipc/qu_time.h"
#include "ipc/session/qu_pool_client.h"
#include "ipc/session/qu_session.h"
#include "quelt_paths.h"

const char mc_name[] = "Monitor client";

namespace {

const int log_error = 1;
const int log_warning = 2;
const int log_debug2 = 11;

const char default_monitor_address[] = "local:" QUELT_VAR_DIR "/ipc/.monitor";
const uint32_t default_response_time = 5;
const char inet_prefix[] = "inet:";


void write_report_byte(char byte) {
  for (;;) {
    const ssize_t written = ::write(STDOUT_FILENO, &byte, 1);
    if (written == 1) return;
    if (written < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    const int error = written < 0 ? errno : EIO;
    throw std::domain_error(std::string("error incommunicate with monitor: ") + std::strerror(error));
  }
}

std::string pid_list_text(const std::set<int>& pids) {
  std::string text;
  for (int pid : pids) text += std::to_string(pid) + ", ";
  return text;
}

class impl_t : public monitor_client_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t& config) override;
  void report_started() override { write_report_byte(' '); }
  void report_error() override { write_report_byte('E'); }
  void reload_components(const std::set<int>& pids) override;

 private:
  // The address the session opens: an "inet:" host by its numeric address, so that no later open asks a name
  // server; any other address as it stands. Throws lookup_undecided_t when a reload's lookup did not tell in time.
  std::string address_to_open(const std::string& address);
  void open_monitor_session();
  // The held session unless it is retired.
  boost::shared_ptr<quelt::ipc::QuClientSession> held_session();
  void hold(const boost::shared_ptr<quelt::ipc::QuClientSession>& session);
  // The held session is no longer used; it is closed when the next one is held, or with the monitor client.
  void retire_session();
  void send_reload(quelt::ipc::QuClientSession& session, const std::set<int>& pids);

  agent_t* agent_;
  boost::mutex session_mutex_;
  boost::shared_ptr<quelt::ipc::QuClientSession> session_;  // guarded by session_mutex_; empty until an open succeeds
  bool retired_ = false;                                     // guarded by session_mutex_
  // Written only by configure, which never runs beside a reload request (the agent parks its io threads).
  std::string monitor_address_;
  std::string open_address_;  // as monitor_address_; what the session opens
  name_lookups_t lookups_;
  std::atomic<uint32_t> response_time_{default_response_time};
  boost::mutex request_mutex_;  // one exchange with the monitor at a time
  std::atomic<bool> use_monitor_{true};
};

// At a reload the session is retired, not opened: the monitor is a peer, and a reload waits on none, neither for a
// new connection nor for the old session's close (which joins its maintain thread, maybe in a connect). The next
// reload request opens a new one and closes the old. A name the name server leaves unanswered at a reload keeps the
// previous address and session.
void impl_t::configure(const config_t& config) {
  bool use_monitor = true;
  config.get_bool_or("Agent/UseMonitor", use_monitor, true);
  use_monitor_ = use_monitor;
  if (!use_monitor) {
    retire_session();
    return;
  }
  std::string address;
  config.get_string_or("Agent/MonitorAddress", address, default_monitor_address);
  uint32_t response_time = default_response_time;
  config.get_number_or("Agent/MonitorResponseTime", response_time, 1, 3600, default_response_time);
  response_time_ = response_time;
  try {
    open_address_ = address_to_open(address);
  } catch (const lookup_undecided_t& e) {
    agent_log(log_warning, "[Monitor client] %s; the monitor client keeps its previous address", e.what());
    return;
  }
  monitor_address_ = address;
  if (is_started()) {
    retire_session();
  } else {
    open_monitor_session();
  }
}

// A name the name server denies is left to the open, which then fails naming it.
std::string impl_t::address_to_open(const std::string& address) {
  if (address.compare(0, sizeof(inet_prefix) - 1, inet_prefix) != 0) return address;
  const std::string rest = address.substr(sizeof(inet_prefix) - 1);
  const std::string::size_type at = rest.find('@');
  if (at == std::string::npos) return address;
  const std::string port = rest.substr(0, at);
  const std::string host = rest.substr(at + 1);
  const inet_lookup_t found =
      lookups_.lookup_for_configure(host, port, is_started(), [this] { return agent_->stop_asked(); });
  if (!found.endpoint) return address;
  return inet_prefix + std::to_string(found.endpoint->port()) + "@" + found.endpoint->address().to_string();
}

// The library's open succeeds without a single connection; a monitor that is not listening is found out here, so
// that the next reload request tries again.
void impl_t::open_monitor_session() {
  try {
    quelt::ipc::QuPersistentClientPoolManager* pool =
        new quelt::ipc::QuPersistentClientPoolManager(quelt::ipc::QuIpcFactory::Instance());
    boost::shared_ptr<quelt::ipc::QuClientSession> session(new quelt::ipc::QuClientSession(pool));
    quelt::ipc::ConnSettings settings;
    settings.min_connections = 1;
    settings.max_connections = 1;
    settings.Check();
    session->Open(open_address_, settings);
    if (pool->ConnectionCount() == 0) throw std::runtime_error("cannot connect to " + monitor_address_);
    hold(session);
  } catch (const std::exception& e) {
    agent_log(log_error, "[Monitor client] Monitor connection error: %s", e.what());
  }
}

boost::shared_ptr<quelt::ipc::QuClientSession> impl_t::held_session() {
  boost::lock_guard<boost::mutex> lock(session_mutex_);
  if (retired_) return boost::shared_ptr<quelt::ipc::QuClientSession>();
  return session_;
}

// The old session, if any, is released outside the lock: its destruction waits for its requests.
void impl_t::hold(const boost::shared_ptr<quelt::ipc::QuClientSession>& session) {
  boost::shared_ptr<quelt::ipc::QuClientSession> old = session;
  boost::lock_guard<boost::mutex> lock(session_mutex_);
  session_.swap(old);
  retired_ = false;
}

void impl_t::retire_session() {
  boost::lock_guard<boost::mutex> lock(session_mutex_);
  retired_ = true;
}

void impl_t::reload_components(const std::set<int>& pids) {
  const std::string text = pid_list_text(pids);
  if (use_monitor_ && agent_->mode() == run_mode_t::daemon) {
    boost::shared_ptr<quelt::ipc::QuClientSession> session = held_session();
    if (!session) {
      open_monitor_session();
      session = held_session();
    }
    if (session) {
      agent_log(log_debug2, "[Monitor client] Will ask to reload pids: %s", text.c_str());
      send_reload(*session, pids);
      return;
    }
  }
  agent_log(log_warning, "[Monitor client] Will not reload components, monitor support is disabled");
}

void impl_t::send_reload(quelt::ipc::QuClientSession& session, const std::set<int>& pids) {
  boost::lock_guard<boost::mutex> lock(request_mutex_);
  try {
    const quelt::base::QuDeadline deadline(
        quelt::base::QuTimeout(static_cast<int>(response_time_.load()), quelt::base::QuTimeout::kSeconds));
    quelt::velld::QuReloadCompClient request(std::list<int>(pids.begin(), pids.end()));
    session.Execute(&request, deadline);
  } catch (const std::exception& e) {
    agent_log(log_error, "[Monitor client] Failed to reload components: %s", e.what());
  }
}

}  // namespace

monitor_client_t* create_monitor_client(agent_t* agent) { return new impl_t(agent); }
