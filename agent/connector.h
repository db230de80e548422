#pragma once

// "HQ connector": keeps the station connected to the central server. So far it never connects: its status stays
// status_not_connected, none of its signals is raised, and a configuration requested never comes.

#include <cstdint>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "agent/app_config.h"
#include "agent/subsystem.h"
#include "kern/rights.h"

namespace net2 {
namespace proto {
namespace a2s {
class client;
}  // namespace a2s
}  // namespace proto
}  // namespace net2

extern const char conn_name[];

class connector_t : public subsystem_base_t<&conn_name> {
 public:
  enum status_code {
    status_not_connected = 0,  // no attempt finished yet
    status_connected = 2,      // connected and authorised
  };

  // The server protocol client, made with the connector and kept for its whole life: the message queue, the
  // backend and the updater send their commands through it.
  virtual boost::shared_ptr<net2::proto::a2s::client> client() const = 0;
  // Read without a lock from any thread.
  virtual status_code status() const = 0;
  // Later events of the client are ignored from now on; the connect and expiry timers are cancelled. Called by the
  // agent's stop before any subsystem stops.
  virtual void stop_reconnecting() = 0;
  // Queues the command "INSTALLED" with the text as its parameter; no reply is awaited.
  virtual void send_installed(const std::string& text) = 0;
  // Asks the server for the application's configuration ("GETCONFIG"); the answer comes back through on_config.
  virtual void request_config(uint32_t app_id) = 0;

  // Raised on a worker thread each time the session to the server has been established and authorised.
  boost::signals2::signal<void()> on_connected;
  // Raised when the station's identity on the server is no longer valid: the cache manager drops the server's
  // items. Not raised while there is no server protocol client.
  boost::signals2::signal<void()> on_drop_server_data;
  // Raised once, on a worker thread, when the first connection attempt after start has failed: the holders of the
  // server's data fall back to the cache.
  boost::signals2::signal<void()> on_first_connect_failed;
  // Raised on the thread that handled the server's command, with the pairs the configuration is for.
  boost::signals2::signal<void(const std::set<app_comp_id_t>&, const app_config_t&)> on_config;
  // Raised on the thread that handled the server's command.
  boost::signals2::signal<void(const rights_t&)> on_rights;
};

connector_t* create_connector(agent_t* agent);
