#pragma once

// "Server": the local IPC server of the suite's daemons. Listens on the addresses of "Server/Address", serves
// requests on "Server/Threads" worker threads (server-0, server-1, ...; daemon mode only, started by the first
// configuration and never recounted) and publishes its addresses in the pid file: the process id, then one line per
// address (a socket path, or a resolved address, ":" and the port).

#include <string>

#include "agent/subsystem.h"

extern const char server_name[];

class server_t : public subsystem_base_t<&server_name> {
 public:
  // The last "local:" or "unix:" address of the configuration or, without one, the first address; what the
  // enterprise scanner is told to connect to. Written only by configure.
  virtual std::string address() const = 0;
  // Called by the agent's reload once every io thread is parked: returns when no request is being served any more,
  // and holds every later one until resume. Always true.
  virtual bool pause() = 0;
  virtual bool resume() = 0;
};

server_t* create_server(agent_t* agent);
