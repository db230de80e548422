#pragma once

// "Server": the local IPC server of the suite's daemons. Listens on the addresses of "Server/Address", serves
// requests on "Server/Threads" worker threads (server-0, server-1, ...; daemon mode only, started by the first
// configuration and never recounted) and publishes its addresses in the pid file: the process id, then one line per
// address (a socket path, or a resolved address, ":" and the port).

#include <sys/types.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include "agent/subsystem.h"

extern const char server_name[];

class server_t : public subsystem_base_t<&server_name> {
 public:
  // The last "local:" or "unix:" address of the configuration or, without one, the first address; what the
  // enterprise scanner is told to connect to. Written only by configure.
  virtual std::string address() const = 0;
  // Called by the agent's reload once every io thread is parked: returns when no request's handler runs any more,
  // and holds every later one until resume; true. Requests still being read or answered do not hold it.
  virtual bool pause() = 0;
  // Callable from any thread: a pause under way, or the next one before resume, returns at once, false. The stop
  // that comes during a reload drops the pause.
  virtual void drop_pause() = 0;
  virtual bool resume() = 0;
  // Counts a connection the agent opens for the local peer user uid (its daemon's change notices) as one of that
  // user's connections, against the same limits: the admission is held while that connection is open. Empty, with
  // why in refusal, when a limit refuses it; root and the agent's own user are never refused. Any thread.
  virtual boost::shared_ptr<void> admit_for_user(uid_t uid, std::string& refusal) = 0;
};

server_t* create_server(agent_t* agent);
