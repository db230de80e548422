#include "agent/server.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "agent/agent.h"
#include "agent/client_keeper.h"
#include "agent/config.h"
#include "agent/log_mgr.h"
#include "agent/name_lookups.h"
#include "agent/pid_file.h"
#include "agent/request_handlers.h"
#include "agent/server_session.h"
#include "ipc/qu_exception.h"
#include "ipc/qu_log.h"
#include "ipc/qu_peer_log_limit.h"
#include "ipc/qu_time.h"
#include "ipc/qu_unix_socket.h"
#include "ipc/session/qu_pool_server.h"
#include "quelt_paths.h"

const char server_name[] = "Server";

namespace {

const int log_error = 1;
const int log_warning = 2;
const int log_debug = 9;
const int log_debug2 = 11;

const char default_address[] = "local:" QUELT_VAR_DIR "/ipc/.agent";
const uint32_t default_threads = 2;
const uint32_t default_timeout = 15;


// One address spec as the server uses it.
struct resolved_spec_t {
  std::string pid_text;     // its line in the pid file
  std::string listen_spec;  // what the IPC library opens: an "inet:" host by its address, so that it asks no name
                            // server again
};

bool is_socket_spec(const std::string& spec) {
  return boost::algorithm::istarts_with(spec, "local:") || boost::algorithm::istarts_with(spec, "unix:");
}

// A failed request's line: limited by the peer's user when a peer's request failed; the agent's own failures (no
// request was taken) are all written.
void log_failed_request(const std::exception& error) {
  static const quelt::ipc::QuPeerLineKind kind{"[Server] Exception in worker thread"};
  const std::string what = quelt::ipc::Printable(error.what());
  const std::optional<quelt::ipc::QuPeerUid> peer = quelt::ipc::QuSession::FailedRequestPeer();
  if (peer) {
    agent_peer_log(log_error, kind, *peer, "[Server] Exception in worker thread: %s", what.c_str());
  } else {
    agent_log(log_error, "[Server] Exception in worker thread: %s", what.c_str());
  }
}

// The IPC library knows the protocol names in lower case only, while the server accepts them in any case.
std::vector<std::string> with_lower_case_protocols(const std::vector<std::string>& specs) {
  std::vector<std::string> lowered;
  for (const std::string& spec : specs) {
    const std::string::size_type colon = spec.find(':');
    lowered.push_back(boost::algorithm::to_lower_copy(spec.substr(0, colon)) + spec.substr(colon));
  }
  return lowered;
}

class impl_t : public server_t {
 public:
  explicit impl_t(agent_t* agent);
  ~impl_t() override;

  void init() override;
  void configure(const config_t& config) override;
  void stop() override;
  void end_forced() noexcept override;
  std::string address() const override { return address_; }
  bool pause() override { return session_->Pause(); }
  void drop_pause() override { session_->drop_pause(); }
  bool resume() override { return session_->Resume(); }
  boost::shared_ptr<void> admit_for_user(uid_t uid, std::string& refusal) override;

 private:
  std::vector<std::string> address_specs(const config_t& config) const;
  resolved_spec_t resolve_address(const std::string& spec);
  resolved_spec_t resolve_inet(const std::string& rest);
  void listen(const std::vector<std::string>& specs, const std::vector<resolved_spec_t>& resolved);
  void settle_socket_files(const std::vector<std::string>& specs);
  void start_threads();
  void server_thread(int index);

  agent_t* agent_;
  const boost::shared_ptr<server_session_t> session_;
  request_handlers_t handlers_;
  const std::vector<std::unique_ptr<quelt::ipc::QuServerProtocol>> protocols_;
  std::vector<std::unique_ptr<boost::thread>> threads_;
  uint32_t thread_count_ = default_threads;
  std::string address_;

  // A socket file this server made, known by its inode, so that a forced end removes only what is still ours.
  struct socket_file_t {
    std::string path;
    dev_t device;
    ino_t inode;
  };
  // Read by a forced end, which may come beside a configure or a stop that does not return.
  std::mutex socket_files_mutex_;
  std::vector<socket_file_t> socket_files_;  // guarded by socket_files_mutex_
  name_lookups_t lookups_;
};

impl_t::impl_t(agent_t* agent)
    : agent_(agent), session_(new server_session_t), handlers_(agent), protocols_(make_protocols(handlers_, *session_)) {
  for (const std::unique_ptr<quelt::ipc::QuServerProtocol>& protocol : protocols_) session_->Register(protocol.get());
}

impl_t::~impl_t() {
  for (const std::unique_ptr<quelt::ipc::QuServerProtocol>& protocol : protocols_) session_->Deregister(protocol.get());
}

boost::shared_ptr<void> impl_t::admit_for_user(uid_t uid, std::string& refusal) {
  auto* pool = dynamic_cast<quelt::ipc::QuPersistentServerPoolManager*>(session_->GetPoolManager());
  if (!pool) {
    refusal = "the local server is closed";
    return boost::shared_ptr<void>();
  }
  return pool->Census()->AdmitOnBehalfOf(uid, refusal);
}

// The keeper is reached at call time: connection reports may come as soon as the first configuration listens.
void impl_t::init() {
  session_->opened.connect([this](int conn) {
    if (client_keeper_t* keeper = agent_->holder<client_keeper_t>()) keeper->client_connected(conn);
  });
  session_->closed.connect([this](int conn) {
    if (client_keeper_t* keeper = agent_->holder<client_keeper_t>()) keeper->client_disconnected(conn);
  });
}

// Every spec is checked before anything is touched: a bad one fails the configuration with the pid file, the
// time-out and the session as they were. At a reload, a host that the name server leaves unanswered within the bound
// keeps the server where it listens; only the time-out changes then.
void impl_t::configure(const config_t& config) {
  config.get_number_or("Server/Threads", thread_count_, 1, 256, default_threads);
  uint32_t timeout = default_timeout;
  config.get_number_or("Server/Timeout", timeout, 1, 3600, default_timeout);
  const std::vector<std::string> specs = address_specs(config);

  std::vector<resolved_spec_t> resolved;
  try {
    for (const std::string& spec : specs) resolved.push_back(resolve_address(spec));
  } catch (const lookup_undecided_t& e) {
    agent_log(log_warning, "[Server] %s; the server goes on listening on its previous addresses", e.what());
    session_->SetTimeout(quelt::base::QuTimeout(static_cast<int>(timeout), quelt::base::QuTimeout::kSeconds));
    return;
  }
  address_.clear();
  std::string pid_text = std::to_string(::getpid()) + "\n";
  for (size_t i = 0; i < specs.size(); ++i) {
    pid_text += resolved[i].pid_text + "\n";
    if (is_socket_spec(specs[i]) || address_.empty()) address_ = specs[i];
  }
  if (pid_file_t* pid_file = agent_->holder<pid_file_t>()) pid_file->set_content(pid_text);
  session_->SetTimeout(quelt::base::QuTimeout(static_cast<int>(timeout), quelt::base::QuTimeout::kSeconds));
  if (agent_->mode() != run_mode_t::check_only) listen(specs, resolved);
  if (!is_started()) start_threads();
}

std::vector<std::string> impl_t::address_specs(const config_t& config) const {
  try {
    return config.find_param("Server/Address").values;
  } catch (const std::exception& e) {
    config.warn_default(default_address, e.what());
    return std::vector<std::string>(1, default_address);
  }
}

resolved_spec_t impl_t::resolve_address(const std::string& spec) {
  const std::string::size_type colon = spec.find(':');
  if (colon == std::string::npos) {
    throw std::runtime_error("Cannot resolve address <" + spec + "> - no protocol specified");
  }
  const std::string protocol = spec.substr(0, colon);
  const std::string rest = spec.substr(colon + 1);
  if (boost::algorithm::iequals(protocol, "local") || boost::algorithm::iequals(protocol, "unix")) {
    return {rest, spec};
  }
  if (boost::algorithm::iequals(protocol, "inet")) return resolve_inet(rest);
  throw std::runtime_error("Unknown protocol: " + protocol);
}

// The start, which nothing waits for yet, waits for the resolver's own answer; a reload waits within its bound.
resolved_spec_t impl_t::resolve_inet(const std::string& rest) {
  const std::string::size_type at = rest.find('@');
  if (at == std::string::npos) {
    throw std::runtime_error("Cannot find port delimited by '@' in server address <" + rest + ">");
  }
  const std::string port = rest.substr(0, at);
  const std::string host = rest.substr(at + 1);
  const inet_lookup_t found =
      lookups_.lookup_for_configure(host, port, is_started(), [this] { return agent_->stop_asked(); });
  if (!found.endpoint) throw std::runtime_error("Cannot resolve address <" + rest + ">: " + found.error);
  const std::string address = found.endpoint->address().to_string();
  const std::string number = std::to_string(found.endpoint->port());
  return {address + ":" + number, "inet:" + number + "@" + address};
}

// Daemons of other users connect to the "local:" socket, so it is opened to everyone; "unix:" (and "local:" in
// other letter case) keeps the mode the IPC library gave it.
void impl_t::listen(const std::vector<std::string>& specs, const std::vector<resolved_spec_t>& resolved) {
  for (const std::string& spec : specs) agent_log(log_debug2, "[Server] Address: %s", spec.c_str());
  std::vector<std::string> listen_specs;
  for (const resolved_spec_t& spec : resolved) listen_specs.push_back(spec.listen_spec);
  quelt::ipc::ConnSettings settings;
  settings.Check();
  session_->Open(with_lower_case_protocols(listen_specs), settings, nullptr);
  settle_socket_files(specs);
}

// Whoever may write to a socket's directory may have put anything at its path, a symbolic link to another file or
// another process's live socket included, and a bind that failed leaves that in place: only a socket file that one of
// the server's listeners bound, reached without following a link, gets the mode or is remembered.
void impl_t::settle_socket_files(const std::vector<std::string>& specs) {
  auto* pool = dynamic_cast<quelt::ipc::QuPersistentServerPoolManager*>(session_->GetPoolManager());
  const std::vector<quelt::ipc::QuSocketFileId> bound =
      pool ? pool->ListenerSocketFiles() : std::vector<quelt::ipc::QuSocketFileId>();
  std::vector<socket_file_t> files;
  for (const std::string& spec : specs) {
    if (!is_socket_spec(spec)) continue;
    const std::string path = spec.substr(spec.find(':') + 1);
    const bool open_to_all = spec.compare(0, 6, "local:") == 0;
    quelt::ipc::QuSocketFileId id{};
    const int file = quelt::ipc::OpenSocketFile(path.c_str(), &id);
    if (file == -1) {
      if (open_to_all) agent_log(log_error, "[Server] Failed to set socket permissions: %s", std::strerror(errno));
      continue;
    }
    const bool ours = std::any_of(bound.begin(), bound.end(), [&](const quelt::ipc::QuSocketFileId& listener) {
      return listener.device == id.device && listener.inode == id.inode;
    });
    if (!ours) {
      if (open_to_all) {
        agent_log(log_error, "[Server] Failed to set socket permissions: %s is not a socket the server bound",
                  quelt::ipc::Printable(path).c_str());
      }
    } else if (open_to_all && !quelt::ipc::ChModOpened(file, 0666)) {
      agent_log(log_error, "[Server] Failed to set socket permissions: %s", std::strerror(errno));
    }
    ::close(file);
    if (ours) files.push_back(socket_file_t{path, id.device, id.inode});
  }
  std::lock_guard<std::mutex> lock(socket_files_mutex_);
  socket_files_.swap(files);
}

// What the session's close does at a normal end. The list is taken, which allocates nothing, and the files are
// looked at and removed with the mutex let go: the file system may hold either call.
void impl_t::end_forced() noexcept {
  std::vector<socket_file_t> files;
  {
    std::lock_guard<std::mutex> lock(socket_files_mutex_);
    files.swap(socket_files_);
  }
  for (const socket_file_t& file : files) {
    struct stat status {};
    if (::lstat(file.path.c_str(), &status) != 0) continue;
    if (S_ISSOCK(status.st_mode) && status.st_dev == file.device && status.st_ino == file.inode) {
      ::unlink(file.path.c_str());
    }
  }
}

void impl_t::start_threads() {
  if (agent_->mode() != run_mode_t::daemon) return;
  agent_log(log_debug, "[Server] Starting threads");
  for (uint32_t i = 0; i < thread_count_; ++i) {
    const int index = static_cast<int>(i);
    threads_.emplace_back(new boost::thread([this, index] { server_thread(index); }));
  }
}

void impl_t::server_thread(int index) {
  set_thread_log_name("server-" + std::to_string(index));
  agent_log(log_debug2, "[Server] Thread started.");
  for (;;) {
    try {
      session_->Execute(nullptr, quelt::base::kDeadlineInfinite);
    } catch (const quelt::base::QuThreadCanceled&) {
      agent_log(log_debug2, "[Server] Thread stopped");
      return;
    } catch (const std::exception& e) {
      log_failed_request(e);
    }
    // The request's buffers are freed by now.
    if (take_large_request_mark()) ::malloc_trim(0);
  }
}

// The gate is stopped first, so that no request starts while the workers are cancelled one after the other, and
// every wait for a peer of the requests under way ends with it: only a handler's own work can hold a join.
void impl_t::stop() {
  session_->stop_gate();
  agent_log(log_debug, "[Server] Stopping threads");
  for (const std::unique_ptr<boost::thread>& thread : threads_) {
    session_->CancelThread(thread->native_handle());
    thread->join();
  }
  threads_.clear();
  agent_log(log_debug, "[Server] Stopped all threads");
  session_->Close();
}

}  // namespace

server_t* create_server(agent_t* agent) { return new impl_t(agent); }
