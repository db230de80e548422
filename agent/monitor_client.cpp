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
#include "ipc/qu_peer_log_limit.h"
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

typedef boost::shared_ptr<quelt::ipc::QuClientSession> session_ptr;

// Ends at once what the session waits for from the monitor: a connect, a request's wait for a connection or for the
// monitor to read it, its maintain thread's reconnect.
void cut_monitor_waits(quelt::ipc::QuClientSession& session) {
  if (auto* pool = dynamic_cast<quelt::ipc::QuPersistentClientPoolManager*>(session.GetPoolManager())) {
    pool->CutPeerWaits();
  }
}

// A session closes without waiting for the monitor, on whichever thread lets it go last: its close joins its
// maintain thread, which may be in a connect.
session_ptr make_session(quelt::ipc::QuPersistentClientPoolManager* pool) {
  return session_ptr(new quelt::ipc::QuClientSession(pool), [](quelt::ipc::QuClientSession* session) {
    cut_monitor_waits(*session);
    delete session;
  });
}

class impl_t : public monitor_client_t {
 public:
  explicit impl_t(agent_t* agent) : agent_(agent) {}

  void configure(const config_t& config) override;
  // Cuts the waits for the monitor of the session that opens and of the held one; later requests are refused.
  void stop() override;
  void report_started() override { write_report_byte(' '); }
  void report_error() override { write_report_byte('E'); }
  void reload_components(const std::set<int>& pids) override;

 private:
  // The address the session opens: an "inet:" host by its numeric address, so that no later open asks a name
  // server; any other address as it stands. Throws lookup_undecided_t when a reload's lookup did not tell in time.
  std::string address_to_open(const std::string& address);
  void open_monitor_session();
  // The session the stop reaches while it opens; false, and nothing changed, once the monitor client is stopped.
  bool begin_opening(const session_ptr& session);
  // The opening session is no longer the stop's to reach; a session given is held from now on.
  void end_opening(const session_ptr& opened);
  // The held session unless it is retired or the monitor client is stopped.
  session_ptr held_session();
  // The held session is no longer used; it is closed when the next one is held, or with the monitor client.
  void retire_session();
  bool stopped();
  void send_reload(quelt::ipc::QuClientSession& session, const std::set<int>& pids);

  agent_t* agent_;
  // Never held across a wait or a log line: the stop takes it.
  boost::mutex session_mutex_;
  session_ptr session_;    // guarded by session_mutex_; empty until an open succeeds
  session_ptr opening_;    // guarded by session_mutex_; the session whose open runs, if any
  bool retired_ = false;   // guarded by session_mutex_
  bool stopped_ = false;   // guarded by session_mutex_
  // Written only by configure, which never runs beside a reload request (the agent parks its io threads).
  std::string monitor_address_;
  std::string open_address_;  // as monitor_address_; what the session opens
  name_lookups_t lookups_;
  std::atomic<uint32_t> response_time_{default_response_time};
  // One request at a time, its open included, so that at most one session opens; held across its waits for the
  // monitor, which the stop, never taking it, cuts.
  boost::mutex request_mutex_;
  std::atomic<bool> use_monitor_{true};
};

// At a reload the session is retired, not opened: the monitor is a peer, and a reload waits on none, neither for a
// new connection nor for the old session's close (which joins its maintain thread). The next reload request opens a
// new one and closes the old. A name the name server leaves unanswered at a reload keeps the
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
    const session_ptr session = make_session(pool);
    if (!begin_opening(session)) return;
    try {
      quelt::ipc::ConnSettings settings;
      settings.min_connections = 1;
      settings.max_connections = 1;
      settings.Check();
      session->Open(open_address_, settings);
      if (pool->ConnectionCount() == 0) throw std::runtime_error("cannot connect to " + monitor_address_);
    } catch (...) {
      end_opening(session_ptr());
      throw;
    }
    end_opening(session);
  } catch (const std::exception& e) {
    agent_log(log_error, "[Monitor client] Monitor connection error: %s", e.what());
  }
}

bool impl_t::begin_opening(const session_ptr& session) {
  boost::lock_guard<boost::mutex> lock(session_mutex_);
  if (stopped_) return false;
  opening_ = session;
  return true;
}

// The old session, if any, is released outside the lock: its destruction waits for its requests.
void impl_t::end_opening(const session_ptr& opened) {
  session_ptr old = opened;
  boost::lock_guard<boost::mutex> lock(session_mutex_);
  opening_.reset();
  if (!opened) return;
  session_.swap(old);
  retired_ = false;
}

session_ptr impl_t::held_session() {
  boost::lock_guard<boost::mutex> lock(session_mutex_);
  if (retired_ || stopped_) return session_ptr();
  return session_;
}

void impl_t::retire_session() {
  boost::lock_guard<boost::mutex> lock(session_mutex_);
  retired_ = true;
}

bool impl_t::stopped() {
  boost::lock_guard<boost::mutex> lock(session_mutex_);
  return stopped_;
}

// The monitor is a peer, and no stop waits on one: a request under way ends at once, failed, and the copies taken
// here keep the sessions alive while they are cut.
void impl_t::stop() {
  session_ptr held;
  session_ptr opening;
  {
    boost::lock_guard<boost::mutex> lock(session_mutex_);
    stopped_ = true;
    held = session_;
    opening = opening_;
  }
  for (const session_ptr& session : {held, opening}) {
    if (session) cut_monitor_waits(*session);
  }
}

void impl_t::reload_components(const std::set<int>& pids) {
  const std::string text = pid_list_text(pids);
  if (use_monitor_ && agent_->mode() == run_mode_t::daemon) {
    boost::lock_guard<boost::mutex> lock(request_mutex_);
    session_ptr session = held_session();
    if (!session) {
      open_monitor_session();
      session = held_session();
    }
    if (session) {
      agent_log(log_debug2, "[Monitor client] Will ask to reload pids: %s", text.c_str());
      send_reload(*session, pids);
      return;
    }
    if (stopped()) {
      agent_log(log_warning, "[Monitor client] Will not reload components, the agent stops");
      return;
    }
  }
  // A daemon's store of an outdated configuration leads here: the line is its user's to cause, limited as the
  // client keeper's lines about that user's requests are.
  static const quelt::ipc::QuPeerLineKind kind{"[Monitor client] Will not reload components"};
  agent_peer_log(log_warning, kind, served_peer(),
                 "[Monitor client] Will not reload components, monitor support is disabled");
}

void impl_t::send_reload(quelt::ipc::QuClientSession& session, const std::set<int>& pids) {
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
