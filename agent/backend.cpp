/*
 * Routes reports of infections, statistics, component starts and ends, and configuration requests
 * to one of two destinations, chosen once when the backend is created. In enterprise mode they go
 * to the message queue and the server client, and a missing one of these is an error. Otherwise
 * infections and statistics go to the HTTP statistics manager, if there is one, and starts and
 * ends are ignored. The other managers are looked up through the agent at each call, so the
 * backend keeps no state beyond the agent pointer.
 */
#include "agent/backend.h"

#include <stdexcept>

#include "agent/agent.h"
#include "agent/backend_configs.h"
#include "agent/backend_texts.h"
#include "agent/bases_mgr.h"
#include "agent/connector.h"
#include "agent/http_stat.h"
#include "agent/log_mgr.h"
#include "agent/msg_queue.h"
#include "ipc/qu_peer_log_limit.h"
#include "net2/proto/a2s/client.h"
#include "net2/proto/a2s/commands.h"

const char backend_name[] = "Backend manager";

namespace a2s = net2::proto::a2s;
namespace commands = net2::proto::a2s::commands;

// Creates an entry for each id from 0 to 44 inclusive, 45 in all, so an id that was never counted
// is present with zero.
stat_counters_t make_stat_counters() {
  stat_counters_t counters;
  for (uint32_t id = 0; id <= 44; ++id) counters[id] = 0;
  return counters;
}

namespace {

const int log_error = 1;

class backend_base : public backend_t {
 public:
  // The agent is not owned and must outlive the backend.
  explicit backend_base(agent_t* agent) : agent_(agent) {}

  void configure(const config_t&) override {}

 protected:
  agent_t* const agent_;
};

// The reports go to the message queue; the component starts and ends go straight to the server client, which sends
// them when the link is up (a start missed while it is down is sent again at the next connection).
class hq_backend_t : public backend_base {
 public:
  using backend_base::backend_base;

  void check_config(uint32_t app_id, const std::string& component) override {
    hq_check_config(*agent_, app_id, component);
  }
  void save_config(uint32_t app_id, const app_config_t& config) override { hq_save_config(*agent_, app_id, config); }

  void report_infections(const std::vector<quelt::velld::ObjectInfoEx>& records,
                         const stat_source_t& source) override {
    for (const quelt::velld::ObjectInfoEx& record : records) {
      const virus_codes_t codes = virus_codes(record);
      // A daemon's report of many objects could write a line for each: limited by the reporting daemon's user.
      static const quelt::ipc::QuPeerLineKind kind{"Invalid infection type"};
      // An invalid type is only logged; the record is still queued below with the codes worked out
      // for it. The queue is looked up for each record, so an empty list needs no queue and does
      // not throw.
      if (codes.invalid_type) {
        agent_peer_log(log_error, kind, served_peer(),
                       "Invalid infection type %u", static_cast<unsigned>(record.type));
      }
      queue().add_virus(source.uuid, source.app_id, codes.action, codes.type_code, codes.flags, record.infection,
                        record.object, record.detail, source.user);
    }
  }
  void report_statistics(const stat_counters_t& counters, const stat_source_t& source) override {
    queue().add_statistics(statistics_text(counters, source));
  }
  void child_started(uint32_t pid, const std::string& uuid, uint32_t app_id, const std::string& user,
                     const std::string& cmdline, bool started, int kind) override {
    // A failed start gets no begin entry in the queue, but the server is still told of it by the
    // command below.
    if (started) {
      uint32_t engine_version = 0;
      uint32_t records = 0;
      // Without a bases manager the begin entry carries zeros for the engine version and the
      // record count.
      if (bases_mgr_t* bases = agent_->holder<bases_mgr_t>()) bases->get_bases_info(engine_version, records);
      queue().add_begin(uuid, app_id, user, engine_version, records);
    }
    const child_type_t code = static_cast<child_type_t>(cstart_code(kind));
    server_client("CSTART", pid, app_id).process_async_cmd(commands::c_start(pid, code, app_id, user, cmdline));
  }
  void child_ended(uint32_t pid, const std::string& uuid, uint32_t app_id, uint32_t value) override {
    // The end entry is queued before the server client is looked up, so when there is no client
    // the exception comes after the entry was made. A successful start follows the same order.
    queue().add_end(uuid, app_id, value);
    server_client("CEND", pid, app_id).process_async_cmd(commands::c_end(pid));
  }

 private:
  msg_queue_t& queue() const {
    msg_queue_t* queue = agent_->holder<msg_queue_t>();
    if (!queue) throw std::runtime_error("no message queue to keep the report");
    return *queue;
  }

  // A missing connector and a connector without a client end in the same exception. The command
  // name, application id and pid serve only for its text.
  a2s::client& server_client(const char* command, uint32_t pid, uint32_t app_id) const {
    connector_t* connector = agent_->holder<connector_t>();
    const boost::shared_ptr<a2s::client> client = connector ? connector->client() : nullptr;
    if (!client) {
      throw std::runtime_error(std::string("no server client to send ") + command + " for app " +
                               std::to_string(app_id) + ", pid " + std::to_string(pid));
    }
    return *client;
  }
};

// Reports without a statistics manager are dropped silently here, where the enterprise backend
// would throw for a missing queue.
class sa_backend_t : public backend_base {
 public:
  using backend_base::backend_base;

  void check_config(uint32_t app_id, const std::string& component) override {
    sa_check_config(*agent_, app_id, component);
  }
  void save_config(uint32_t app_id, const app_config_t& config) override { sa_save_config(*agent_, app_id, config); }

  void report_infections(const std::vector<quelt::velld::ObjectInfoEx>& records, const stat_source_t&) override {
    // The source is not used; the records are filed with the peer being served instead.
    if (http_stat_mgr_t* stats = agent_->holder<http_stat_mgr_t>()) stats->add_viruses(records, served_peer());
  }
  void report_statistics(const stat_counters_t& counters, const stat_source_t&) override {
    if (http_stat_mgr_t* stats = agent_->holder<http_stat_mgr_t>()) stats->add_scanned(counters);
  }
  void child_started(uint32_t, const std::string&, uint32_t, const std::string&, const std::string&, bool,
                     int) override {}
  void child_ended(uint32_t, const std::string&, uint32_t, uint32_t) override {}
};

}  // namespace

// The mode is read only here, so a later change of it does not affect a backend that already
// exists.
backend_t* create_backend(agent_t* agent) {
  if (agent->enterprise_mode()) return new hq_backend_t(agent);
  return new sa_backend_t(agent);
}
