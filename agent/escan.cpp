#include "agent/escan.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/bind/bind.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/system_error.hpp>

#include "agent/agent.h"
#include "agent/connector.h"
#include "agent/file_utils.h"
#include "agent/log_mgr.h"
#include "agent/process.h"
#include "agent/server.h"
#include "ipc/qu_peer_log_limit.h"
#include "net2/proto/a2s/server_lines.h"
#include "quelt_paths.h"

const char escan_name[] = "Enterprise scan manager";

namespace {

typedef boost::shared_ptr<process::process_t> process_ptr_t;

void log_scanner_line(const std::string& line) { agent_log(11, "[Escan mgr] Scanner: %s", line.c_str()); }

// The lines of the scans and interrupts the central server asks for: it may ask again without pause, each request
// writing its line (a refused start, or one start for each scanner that ends at once), so they are limited by kind.
// A scheduled scan's lines are the agent's own and always written.
const quelt::ipc::QuRemoteLineKind not_active_kind{"Scanner is not active", net2::proto::a2s::central_server};
const quelt::ipc::QuRemoteLineKind interrupt_kind{"Will interrupt scanning", net2::proto::a2s::central_server};
const quelt::ipc::QuRemoteLineKind failed_start_kind{"Failed to start scan", net2::proto::a2s::central_server};
const quelt::ipc::QuRemoteLineKind starting_kind{"Starting Unix Enterprise Scanner",
                                                 net2::proto::a2s::central_server};
const quelt::ipc::QuRemoteLineKind finished_kind{"Scanner finished", net2::proto::a2s::central_server};

void write_settings(process::stream_t& input, const std::string& settings) {
  boost::system::error_code error;
  boost::asio::write(input, boost::asio::buffer(settings), error);
  if (error) throw boost::system::system_error(error, "write");
  input.close(error);
  if (error) throw boost::system::system_error(error, "close");
}

class impl_t : public scanner_t {
 public:
  impl_t(agent_t* agent, const scanner_options_t& options) : agent_(agent), options_(options) {}

  void init() override {
    connector_t* connector = agent_->holder<connector_t>();
    if (connector == nullptr) return;
    scan_connection_ =
        connector->on_unix_escan.connect([this](const std::string& settings) { on_server_scan(settings); });
    interrupt_connection_ = connector->on_interrupt_scan.connect([this](unsigned pid) { on_interrupt(pid); });
  }

  void configure(const config_t&) override {
    try {
      check_path(options_.program, 1, false);
      installed_ = true;
    } catch (const std::exception& e) {
      agent_log(4, "[Escan mgr] Enterprise scan will be disabled: %s", e.what());
      agent_log(4, "[Escan mgr] Possibly 'quelt-agent-hq' package is missing");
      installed_ = false;
    }
  }

  // Nothing is logged under the mutex, so that no line waits with the scanner: the line of a scanner that did not
  // end is written once the mutex is let go, and the dropped record, whose destruction logs, goes after it.
  void stop() override {
    process_ptr_t dropped;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!child_) return;
      child_->kill(SIGINT);
      if (ended_.wait_for(lock, options_.stop_wait, [this] { return !child_; })) return;
      // A scanner that has not even taken its settings keeps its transfer going: killed now, it ends that transfer,
      // and the start fails, instead of both waiting for the process manager's stop.
      if (settings_pending_) child_->kill(SIGKILL);
      dropped = forget_child();
    }
    agent_log(1, "[Escan mgr] failed to wait for Enterprise scanner to finish, will kill");
  }

  int state() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!child_) return state_idle;
    return scheduled_ ? state_scheduled : state_server;
  }

  void start_scan(const std::string& settings, const done_t& on_done) override { run_scanner(settings, on_done, true); }

  void abort_scan() override {
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!child_) return;
    agent_log(11, "[Escan mgr] Will abort Enterprise scan.");
    child_->kill(SIGINT);
  }

  // The request arrives on the io thread that serves the server's connection: the settings go over without holding
  // that thread, so that a scanner that does not read them stalls neither the connection nor the next request.
  void on_server_scan(const std::string& settings) override {
    try {
      uint64_t run = 0;
      const process_ptr_t child = launch(done_t(), false, run);
      hand_over_settings(child, run, settings);
    } catch (const std::exception& e) {
      log_failed_start(e);
    }
  }

  void on_interrupt(unsigned) override {
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!child_) {
      agent_server_log(2, not_active_kind, "[Escan mgr] Scanner is not active.");
      return;
    }
    agent_server_log(4, interrupt_kind, "[Escan mgr] Will interrupt scanning.");
    child_->kill(SIGINT);
  }

 private:
  // The scanner is recorded before it is given its settings, so that a second start finds it and the mutex is not
  // held while a scanner that does not read keeps the transfer waiting. A failed transfer removes the record and
  // kills the child, and completes nothing: the start throws instead.
  void run_scanner(const std::string& settings, const done_t& on_done, bool scheduled) {
    uint64_t run = 0;
    const process_ptr_t child = launch(on_done, scheduled, run);
    try {
      write_settings(child->stdin_stream(), settings);
    } catch (...) {
      drop_unstarted(run);
      child->terminate(true);
      throw;
    }
    settings_taken(run);
  }

  // Under the mutex: the checks, the child started with its output read, and its record with the settings pending.
  process_ptr_t launch(const done_t& on_done, bool scheduled, uint64_t& run) {
    const log_after_unlock_t lines;
    std::lock_guard<std::mutex> lock(mutex_);
    if (child_) throw std::runtime_error("Scanner is already running");
    if (!installed_) throw std::runtime_error("Escan not installed");
    if (scheduled) {
      agent_log(4, "[Escan mgr] Starting Unix Enterprise Scanner.");
    } else {
      agent_server_log(4, starting_kind, "[Escan mgr] Starting Unix Enterprise Scanner.");
    }
    const std::string address = options_.address ? options_.address() : std::string();
    if (address.empty()) throw std::runtime_error("Cannot find server socket");

    run = ++last_run_;
    const process_ptr_t child = process_mgr().create_process(
        options_.program, {address}, {process::desc_connect, process::desc_connect, process::desc_connect},
        boost::bind(&impl_t::on_end, boost::intrusive_ptr<impl_t>(this), run, scheduled, boost::placeholders::_1));
    try {
      process_mgr().read_output(child, {1, 2}, &log_scanner_line);
    } catch (...) {
      child->terminate(true);
      throw;
    }
    child_ = child;
    child_run_ = run;
    on_done_ = on_done;
    scheduled_ = scheduled;
    settings_pending_ = true;
    return child;
  }

  void hand_over_settings(const process_ptr_t& child, uint64_t run, const std::string& settings) {
    const boost::shared_ptr<const std::string> text(new std::string(settings));
    const boost::intrusive_ptr<impl_t> self(this);
    boost::asio::async_write(child->stdin_stream(), boost::asio::buffer(*text),
                             [self, child, run, text](const boost::system::error_code& error, size_t) {
                               self->on_settings_written(child, run, error);
                             });
  }

  void on_settings_written(const process_ptr_t& child, uint64_t run, boost::system::error_code error) {
    const char* context = "write";
    if (!error) {
      context = "close";
      child->stdin_stream().close(error);
    }
    if (!error) {
      settings_taken(run);
      return;
    }
    log_failed_start(boost::system::system_error(error, context));
    drop_unstarted(run);
    child->terminate(true);
  }

  static void log_failed_start(const std::exception& error) {
    agent_server_log(1, failed_start_kind, "[Escan mgr] Failed to start scan: %s", error.what());
  }

  void drop_unstarted(uint64_t run) {
    process_ptr_t dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    if (child_ && child_run_ == run) dropped = forget_child();
  }

  // A scanner that ended while its settings were still being written is completed now.
  void settings_taken(uint64_t run) {
    done_t on_done;
    process::status_t status;
    {
      process_ptr_t dropped;
      std::lock_guard<std::mutex> lock(mutex_);
      if (!child_ || child_run_ != run) return;
      settings_pending_ = false;
      if (!early_end_) return;
      status = *early_end_;
      on_done.swap(on_done_);
      dropped = forget_child();
    }
    if (on_done) on_done(completion_text(status));
  }

  // The status of the child started as `run`. A scanner that is no longer the recorded one (its record was dropped
  // by stop) touches nothing, so it can never clear or complete a later scan.
  void on_end(uint64_t run, bool scheduled, const process::status_t& status) {
    if (scheduled) {
      agent_log(4, "[Escan mgr] Scanner finished: %s", process::to_string(status).c_str());
    } else {
      agent_server_log(4, finished_kind, "[Escan mgr] Scanner finished: %s", process::to_string(status).c_str());
    }
    done_t on_done;
    {
      process_ptr_t dropped;
      std::lock_guard<std::mutex> lock(mutex_);
      if (!child_ || child_run_ != run) return;
      if (settings_pending_) {
        early_end_ = status;
        return;
      }
      on_done.swap(on_done_);
      dropped = forget_child();
    }
    if (on_done) on_done(completion_text(status));
  }

  static std::string completion_text(const process::status_t& status) {
    return status.state == process::status_t::exited && status.value == 0 ? std::string() : process::to_string(status);
  }

  // With the mutex held. Hands the child back, for the caller to let go of once the mutex is let go: its destruction
  // logs and may kill it.
  [[nodiscard]] process_ptr_t forget_child() {
    process_ptr_t child;
    child.swap(child_);
    on_done_.clear();
    settings_pending_ = false;
    early_end_.reset();
    ended_.notify_all();
    return child;
  }

  process_mgr_t& process_mgr() {
    process_mgr_t* mgr = agent_->holder<process_mgr_t>();
    if (mgr == nullptr) throw std::logic_error("no process manager");
    return *mgr;
  }

  agent_t* const agent_;
  const scanner_options_t options_;
  boost::signals2::scoped_connection scan_connection_;
  boost::signals2::scoped_connection interrupt_connection_;
  std::atomic<bool> installed_{true};  // read by starts on any thread, written by configure
  std::mutex mutex_;
  std::condition_variable ended_;  // the record was cleared; with mutex_
  uint64_t last_run_ = 0;          // guarded by mutex_
  process_ptr_t child_;            // guarded by mutex_
  uint64_t child_run_ = 0;         // guarded by mutex_; the run that started child_
  done_t on_done_;                 // guarded by mutex_
  bool scheduled_ = false;         // guarded by mutex_
  bool settings_pending_ = false;  // guarded by mutex_; child_ is still being given its settings
  std::optional<process::status_t> early_end_;  // guarded by mutex_; child_ ended while settings_pending_
};

}  // namespace

scanner_t* create_scanner(agent_t* agent) {
  scanner_options_t options;
  options.program = QUELT_ESCAN;
  // Asked at each start, so a reload that moves the local server is followed; without a server every start fails
  // with "Cannot find server socket" and no scanner runs without knowing where to report.
  options.address = [agent] {
    const server_t* server = agent->holder<server_t>();
    return server ? server->address() : std::string();
  };
  options.stop_wait = std::chrono::seconds(10);
  return create_scanner(agent, options);
}

scanner_t* create_scanner(agent_t* agent, const scanner_options_t& options) { return new impl_t(agent, options); }
