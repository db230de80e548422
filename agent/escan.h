#pragma once

// "Enterprise scan manager": runs the enterprise scanner program, one at a time, as a child of the process manager.
// A scan starts either from a scheduled scan task (start_scan, with a completion) or at the central server's request
// (on_server_scan, without one). The scanner gets the local server's address as its one argument and the settings
// text, unparsed, on its standard input up to the end of input; every line it prints is logged.
//
// Threads: every operation may be called from any agent io thread; one mutex guards the record of the running
// scanner and is never held while the scanner is given its settings. A scanner that does not read them blocks only
// the thread of a start_scan, and only until stop kills it after its wait; a server's request hands them over
// without waiting. The scanner's end is handled on an agent io thread; the completion of a scheduled scan is called
// there, after the mutex has been released, so a completion may call back into the manager.

#include <chrono>
#include <string>

#include <boost/function.hpp>

#include "agent/subsystem.h"

extern const char escan_name[];

class scanner_t : public subsystem_base_t<&escan_name> {
 public:
  // Called once at the scanner's end with "" when it exited with code 0, else with its status text
  // ("exited with code 1", "killed by signal 2").
  typedef boost::function<void(const std::string&)> done_t;

  enum : int {
    state_idle = 0,       // no scanner is recorded
    state_scheduled = 1,  // a scan started by start_scan runs
    state_server = 2,     // a scan requested by the central server runs
  };

  virtual int state() = 0;
  // Returns once the scanner runs and has taken its settings; it counts as running (state 1) from its start. Throws
  // std::runtime_error "Scanner is already running", "Escan not installed" or "Cannot find server socket", the
  // process manager's errors, and boost::system::system_error ("write", "close") when the settings cannot be handed
  // over; on every failure the running scan, if any, is left as it was and no new scanner is left running.
  virtual void start_scan(const std::string& settings, const done_t& on_done) = 0;
  // Sends SIGINT to the running scanner, if any.
  virtual void abort_scan() = 0;

  // What the server protocol client's UNIXESCAN and INTERRUPTSCAN requests reach through the connector. A failed
  // start is logged ("[Escan mgr] Failed to start scan: %s") and not retried. The interrupt goes to the running
  // scanner whatever process id the server named.
  virtual void on_server_scan(const std::string& settings) = 0;
  virtual void on_interrupt(unsigned pid) = 0;
};

// What the scan manager takes from its maker; tests pass short waits and their own address.
struct scanner_options_t {
  std::string program;                            // the scanner program
  boost::function<std::string()> address;         // the local server's address; "" when it has none
  std::chrono::steady_clock::duration stop_wait;  // how long stop waits for an interrupted scanner to end
};

// The agent's scan manager: the compiled scanner path, a 10 s stop wait.
scanner_t* create_scanner(agent_t* agent);
scanner_t* create_scanner(agent_t* agent, const scanner_options_t& options);
