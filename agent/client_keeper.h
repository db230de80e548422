#pragma once

// "Client keeper": knows which local daemons talk to the agent. One record per open local connection, one
// running-application record per running application (shared by the processes that belong together), the
// configurations and rights handed to each connection, and each connection's change-notice subscription.
//
// Threads: the local server's workers and the agent's io threads call it at once; one non-recursive mutex (the keeper
// lock) serialises every operation. The backend is called with the keeper lock held (it only queues and never calls
// back); subscriptions are connected, written to and closed only outside the lock, so a daemon that reads slowly, or
// a notice socket whose path or close takes long, delays only the thread that works on it.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "agent/app_config.h"
#include "agent/backend.h"
#include "agent/subscription.h"
#include "agent/subsystem.h"
#include "kern/rights.h"

extern const char ck_name[];

class client_keeper_t : public subsystem_base_t<&ck_name> {
 public:
  // Kinds of running application, and what the enterprise backend sends as their CSTART code.
  enum kind_t {
    kind_daemon = 0,            // an ordinary daemon's own "i am" (4)
    kind_server_scan = 1,       // the enterprise scanner running a scan the server asked for (1)
    kind_shared = 2,            // a record shared by several processes (8)
    kind_scheduled_scan = 3,    // the enterprise scanner in every other case (2)
  };

  // Every operation that names a connection the keeper does not hold logs "Internal error: invalid client ID" and
  // throws std::logic_error "Invalid client ID requested", with nothing changed.

  // A second report for an open id keeps the first record.
  virtual void client_connected(int conn) = 0;
  // Drops the record; its running application ends when this was its last holder.
  virtual void client_disconnected(int conn) = 0;
  // Binds the connection to the running application its "i am" names (merged per user for 61, per exact id for
  // 110-112, joined to the monitor's record for 49-51); the backend's start errors reach the caller. A run whose
  // begin the message queue refused (record_not_stored_t) is not bound, and owes the server no end. Here and in
  // app_started the run keeps at most 256 bytes of the user and 4096 of the command line (cut at a character's start),
  // and a cut is logged, limited per peer user.
  virtual void identify_client(int conn, uint32_t app_id, uint32_t pid, const std::string& user,
                               const std::string& cmdline) = 0;
  // The whole configuration, or with diff the difference from what this connection was last handed for the same
  // pair. Throws for an undeclared pair and what the data holder throws; never returns null.
  virtual boost::shared_ptr<const app_config_t> get_config(int conn, uint32_t app_id, const std::string& component,
                                                           bool diff, uint32_t pid) = 0;
  // Stores a daemon's configuration through the data holder; the sender counts as up to date.
  virtual void set_config(int conn, uint32_t app_id, const std::string& component, const app_config_t& config) = 0;
  // Fills out with the requested rights that are held. Throws "No rights available" when none are.
  virtual void get_rights(int conn, const std::vector<uint32_t>& ids, rights_t& out) = 0;
  // Connects to the daemon's listening socket at once, with the subscriber's rights as the kernel names them, and
  // counts the notice connection among the subscriber's connections to the local server. An open error reaches the
  // caller and keeps the old subscription; a refusal (subscription_refused_t: the subscriber may not connect there,
  // is over its limit, is unknown to the kernel, or named a socket of the agent's own) is logged here, with the path
  // and the peer, before it reaches the caller.
  virtual void subscribe(int conn, const std::string& socket_path, const peer_credentials_t& subscriber) = 0;
  // The monitor started or stopped an application.
  virtual void app_started(uint32_t app_id, uint32_t pid, const std::string& user, const std::string& cmdline) = 0;
  virtual void app_stopped(uint32_t app_id) = 0;
  // Who the connection's virus and statistics reports are attributed to.
  virtual void get_stat_source(int conn, stat_source_t& out) = 0;

  // The change handlers, connected by init to the data holder, the status monitor, the updater and the connector.
  virtual void handle_configs_changed(const std::set<app_comp_id_t>& changed) = 0;
  virtual void handle_rights_changed() = 0;
  virtual void common_handler(uint32_t event) = 0;
  // Event 5 to every subscriber, only after a successful update of the bases product.
  virtual void handle_update_done(bool bases_product, bool succeeded) = 0;
  virtual void report_running_apps() = 0;
};

// The ICAP daemon's configuration: the one parameter "_I", an ini text of section [Icapd] with the logging lines
// first, then the other lines, then the values of "_MIME_RULES", "_defs" and "_matches".
app_config_t icap_config_text(const app_config_t& config);

client_keeper_t* create_client_keeper(agent_t* agent);
