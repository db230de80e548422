#pragma once

// The handlers of the eleven requests the local server answers. Each runs on one of the server's worker threads,
// reaches the other subsystems through the agent at call time and holds no lock of its own. Handlers with an answer
// catch std::exception where they can still answer (false, code 2; the statistics ones log and answer 1, or answer
// 0 without a line when the message queue could not store the report, record_not_stored_t, which the queue logs);
// "i am" answers code 2 for a begin the queue could not store, without a line; start, stop, "i am" and the status
// request let the keeper's other errors go to the session, which logs them and serves on.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/tuple/tuple.hpp>

#include "agent/backend.h"
#include "ipc/messages/qu_stat_messages.h"
#include "ipc/session/qu_protocol.h"

class agent_t;
class server_session_t;

class request_handlers_t {
 public:
  explicit request_handlers_t(agent_t* agent) : agent_(agent) {}

  boost::tuple<bool, std::map<std::string, std::string>> handle_config(int conn, uint32_t app_id,
                                                                       const std::string& component, uint32_t pid,
                                                                       bool diff, const std::string& peer);
  bool handle_config_store(int conn, uint32_t app_id, const std::string& component, uint32_t pid,
                           const std::string& peer, const std::map<std::string, std::string>& params);
  boost::tuple<bool, std::map<unsigned, bool>> handle_rights(int conn, const std::vector<unsigned>& ids);
  bool handle_virstat(int conn, const std::vector<quelt::velld::ObjectInfo>& objects);
  bool handle_virstat_ex(int conn, const std::vector<quelt::velld::ObjectInfoEx>& records);
  bool handle_globalstat(int conn, const std::vector<quelt::velld::StatInfo>& entries);
  void handle_start_app(const std::string& peer, const std::string& app_name, int pid, const std::string& user,
                        const std::string& argv);
  void handle_stop_app(const std::string& peer, const std::string& app_name, int pid);
  bool handle_subscribe(int conn, uint32_t app_id, const std::string& component, uint32_t pid,
                        const std::string& socket_path);
  boost::tuple<unsigned, unsigned> handle_agent_status();
  bool handle_i_am(int conn, uint32_t app_id, const std::string& component, uint32_t pid, const std::string& user,
                   const std::string& cmdline);

 private:
  void report_infections(int conn, const std::vector<quelt::velld::ObjectInfoEx>& records);
  // Start and stop requests count only from a local peer, for an application other than the agent, with a pid.
  bool app_request_applies(const std::string& peer, const std::string& app_name, int pid) const;

  agent_t* agent_;
};

// Whether a handler on the calling thread stored or answered a configuration, or took a virus report, of a MiB or
// more since the last call; the mark is cleared. The server's thread gives the allocator's free memory back to the
// system after such a request (its freed buffers would otherwise stay resident for good), and after no other: a trim
// walks every arena.
bool take_large_request_mark();

quelt::velld::ObjectInfoEx object_info_to_ex(const quelt::velld::ObjectInfo& info);

// "<id>:<value> " for every non-zero counter, in id order.
std::string stat_counters_text(const stat_counters_t& counters);

// " for " and the platform of the application (9, 40, 108 Linux; 10, 44 FreeBSD; 12, 43 SunOS; otherwise nothing).
std::string platform_suffix(uint32_t app_id);

// The eleven server messages bound to the handlers, each behind the gate of the session that registers them; the
// handlers and the session must outlive them.
std::vector<std::unique_ptr<quelt::ipc::QuServerProtocol>> make_protocols(request_handlers_t& handlers,
                                                                          server_session_t& gate);
