#pragma once

// The agent object: owns the runtime subsystems of its run mode, creates them in a fixed order, wires them, and
// drives start, reload and stop. Subsystems reach each other only through the agent's typed holders, e.g.
// agent->holder<connector_t>() (null when the run mode did not create that subsystem).
//
// Threads: the constructor, the factories and every init run on the main thread. configure runs at start on the
// thread that starts the agent, before the workers exist, and at a reload on the worker that handles SIGHUP while
// the other workers are parked at the reload barrier. Each subsystem's stop runs on a thread of its own, which the
// thread that decided to stop waits for. The holders never change after construction and are read without a lock.

#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>

#include "agent/subsystem.h"

class log_mgr_t;
class pid_file_t;
class amc_data_t;
class cache_t;
class data_holder_t;
class file_reader_t;
class monitor_client_t;
class process_mgr_t;
class http_stat_mgr_t;
class msg_queue_t;
class backend_t;
class connector_t;
class status_monitor_t;
class updater_t;
class bases_mgr_t;
class client_keeper_t;
class scheduler_t;
class server_t;
class scanner_t;
class q_mgr_t;
class common_config_mgr_t;

enum class run_mode_t : int {
  daemon = 0,
  export_config = 1,  // enterprise mode only
  check_only = 2,
  force_update = 3,  // enterprise mode only
  credentials = 4,
};

class agent_t : public subsys_holder<log_mgr_t>,
                public subsys_holder<pid_file_t>,
                public subsys_holder<amc_data_t>,
                public subsys_holder<cache_t>,
                public subsys_holder<data_holder_t>,
                public subsys_holder<file_reader_t>,
                public subsys_holder<monitor_client_t>,
                public subsys_holder<process_mgr_t>,
                public subsys_holder<http_stat_mgr_t>,
                public subsys_holder<msg_queue_t>,
                public subsys_holder<backend_t>,
                public subsys_holder<connector_t>,
                public subsys_holder<status_monitor_t>,
                public subsys_holder<updater_t>,
                public subsys_holder<bases_mgr_t>,
                public subsys_holder<client_keeper_t>,
                public subsys_holder<scheduler_t>,
                public subsys_holder<server_t>,
                public subsys_holder<scanner_t>,
                public subsys_holder<q_mgr_t>,
                public subsys_holder<common_config_mgr_t> {
 public:
  // The one io_service of the program, owned by main and outliving the agent.
  virtual boost::asio::io_service& io_service() = 0;
  // The daemon and check-only runs: start, arm the signal wait and the monitor report, run the io_service on the
  // calling thread and two workers until stopped. Throws what start throws.
  virtual void run() = 0;
  // The one-shot operations: each starts the agent, does its work on the calling thread, stops the agent and joins
  // its workers, also when the work fails; failures are thrown.
  virtual void drop_credentials() = 0;
  // An empty id or password is refused before anything is stored.
  virtual void set_credentials(const std::string& id, const std::string& password) = 0;
  virtual void force_update_all() = 0;
  virtual void force_update_failed() = 0;
  virtual void export_config(const std::string& app_name) = 0;
  virtual run_mode_t mode() const = 0;
  virtual bool enterprise_mode() const = 0;
  // After run in check-only mode: false unless the check passed ("Options OK").
  virtual bool check_passed() const = 0;
  // True while a reload waits for the io threads to come out of their handlers: a handler that may run for long
  // (a statistics post) asks, and ends early, giving back what it has not done. Callable from any thread.
  virtual bool reload_waiting() const = 0;
  // True once a stop has been asked for or has begun: a configure's wait for a name server at a reload ends then.
  // Callable from any thread.
  virtual bool stop_asked() const = 0;
  virtual ~agent_t() = default;

  // The typed holder of a subsystem interface; null when the run mode did not create it.
  template <class T>
  T* holder() const {
    return static_cast<const subsys_holder<T>*>(this)->subsys();
  }

 protected:
  template <class T>
  void set_holder(T* subsys) {
    static_cast<subsys_holder<T>*>(this)->set_subsys(subsys);
  }
};

// Loads the configuration file ("" means the compiled default), applies the non-empty overrides of
// "Server/Address" and "Agent/PidFile" (source "command line"), reads "EnterpriseMode/UseEnterpriseMode", creates
// and wires the subsystems of the mode. Throws whatever a step throws; nothing is left behind.
boost::shared_ptr<agent_t> create_agent(boost::asio::io_service& io_service, run_mode_t mode,
                                        const std::string& config_path, const std::string& socket,
                                        const std::string& pid_file);

// The process-wide agent, published at the end of create_agent; null before.
agent_t* get_agent();
