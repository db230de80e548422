/*
 * Turns decoded client messages into calls on the agent's subsystems, and the result or an
 * exception into the reply. make_protocols ties each message class to one handler method, and
 * gated wraps the binding so that a pass on the session's gate is held while the handler runs.
 * Handlers look subsystems up through agent_->holder on each call, mostly the client keeper, which
 * is given the connection number. Virus reports and statistics then go on to the backend with the
 * source the keeper filled in. Large requests leave a per-thread mark, which has to be collected
 * on the same thread.
 */
#include "agent/request_handlers.h"

#include <exception>

#include "agent/agent.h"
#include "agent/amc_data.h"
#include "agent/client_keeper.h"
#include "agent/log_mgr.h"
#include "agent/msg_queue.h"
#include "agent/server_session.h"
#include "agent/status_monitor.h"
#include "agent/subscription.h"
#include "agent/text_utils.h"
#include "ipc/messages/qu_app_messages.h"
#include "ipc/messages/qu_config_messages.h"
#include "ipc/messages/qu_rights_messages.h"
#include "ipc/messages/qu_status_messages.h"
#include "ipc/messages/qu_subscribe_messages.h"
#include "ipc/qu_log.h"
#include "ipc/qu_peer_log_limit.h"

namespace {

// Levels for agent_log and agent_peer_log: the smaller the number, the graver the line.
const int log_error = 1;
const int log_warning = 2;
const int log_debug = 9;
const int log_debug2 = 11;

// Compared with the name in start and stop requests, so that one naming the agent itself is
// dropped.
const char agent_app_name[] = "AGENT";

// Every text a daemon sent, and every error text that may quote one, goes into a log line through this.
std::string printable(const std::string& text) { return quelt::ipc::Printable(text); }

// The check up front spares the loop, which would otherwise escape two strings per record for
// lines that are not wanted.
void log_records(const std::vector<quelt::velld::ObjectInfoEx>& records) {
  if (!log_debug_enabled()) return;
  for (const quelt::velld::ObjectInfoEx& record : records) {
    agent_log(log_debug2, "[Server] Object: %s; infection: %s; type: %u; treatment: %u",
              printable(record.object).c_str(), printable(record.infection).c_str(),
              static_cast<unsigned>(record.type), static_cast<unsigned>(record.treatment));
  }
}

// Both configuration handlers report failures through here and so share one line kind; the other
// handlers each have their own. The platform suffix brings its own leading space, hence no space
// before its %s: component "x" with id 9 reads comp="x" for Linux (ID=9).
void log_config_error(const std::string& component, uint32_t app_id, uint32_t pid, const std::exception& e) {
  static const quelt::ipc::QuPeerLineKind kind{"[Server] cannot read config"};
  agent_peer_log(log_error, kind, served_peer(), "[Server] cannot read config for comp=\"%s\"%s (ID=%d), pid=%d: %s",
                 printable(component).c_str(), platform_suffix(app_id).c_str(), static_cast<int>(app_id),
                 static_cast<int>(pid), printable(e.what()).c_str());
}

// A report the message queue could not store is answered as failed, so that its daemon knows it was not kept, and is
// not logged here: the queue logs its failing writes, once for a run of them, where a line for each refusal would
// fill the full disk with the log. The statistics requests log the other failures and answer success, as their
// daemons expect.
bool not_stored(const std::exception& e) { return dynamic_cast<const record_not_stored_t*>(&e) != nullptr; }

// 1 << 20 is 1048576 bytes. The comparison is inclusive: a total of 1048576 sets the mark, 1048575
// does not.
const size_t large_request_bytes = 1 << 20;
// One flag per thread, so no lock is needed, and a handler's mark cannot be taken by another
// worker. mark_if_large only ever sets it; a small request does not clear what an earlier one
// left.
thread_local bool large_request = false;

// Counts the text of names and values only, not the map's own nodes, so the real memory use is
// somewhat higher than the sum.
void mark_if_large(const std::map<std::string, std::string>& pairs) {
  size_t bytes = 0;
  for (const auto& pair : pairs) bytes += pair.first.size() + pair.second.size();
  if (bytes >= large_request_bytes) large_request = true;
}

// Adds sizeof record to the text lengths, so a report of very many records with short or empty
// strings still counts as large.
void mark_if_large(const std::vector<quelt::velld::ObjectInfoEx>& records) {
  size_t bytes = 0;
  for (const auto& record : records)
    bytes += sizeof record + record.object.size() + record.detail.size() + record.infection.size();
  if (bytes >= large_request_bytes) large_request = true;
}

}  // namespace

// Reads and clears in one call, so a second call without a large request in between returns false.
bool take_large_request_mark() {
  const bool marked = large_request;
  large_request = false;
  return marked;
}

// The initializer is positional and must follow the member order of ObjectInfoEx. Only the
// infection and the type come from the short record; the rest is empty or zero, which lets both
// kinds of virus report share report_infections.
quelt::velld::ObjectInfoEx object_info_to_ex(const quelt::velld::ObjectInfo& info) {
  return quelt::velld::ObjectInfoEx{"", 0, "", info.infection, info.type, 0};
}

// Counters 1=5, 2=0, 7=3 give "1:5 7:3 " with the trailing space kept; if every counter is zero
// the text is empty.
std::string stat_counters_text(const stat_counters_t& counters) {
  std::string text;
  for (const auto& counter : counters) {
    if (counter.second != 0) text += std::to_string(counter.first) + ":" + std::to_string(counter.second) + " ";
  }
  return text;
}

std::string platform_suffix(uint32_t app_id) {
  switch (app_id) {
    case 9: case 40: case 108: return " for Linux";
    case 10: case 44: return " for FreeBSD";
    case 12: case 43: return " for SunOS";
    default: return " for ";
  }
}

boost::tuple<bool, std::map<std::string, std::string>> request_handlers_t::handle_config(
    int conn, uint32_t app_id, const std::string& component, uint32_t pid, bool diff, const std::string& peer) {
  agent_log(log_debug, "[Server] Config request");
  try {
    // The name is used only in the log line, but the lookup is inside the try: if it throws, the
    // request is answered as failed before the keeper is asked.
    const std::string name = agent_->holder<amc_data_t>()->app_name(app_id);
    agent_log(log_debug2, "[Server] connect config client, app=\"%s\" comp=\"%s\" ID=%d pid=%d%s, Addr=%s",
              name.c_str(), printable(component).c_str(), static_cast<int>(app_id), static_cast<int>(pid),
              diff ? "" : ", method=GET_ALL", printable(address_host(peer)).c_str());
    // The local shared_ptr keeps the configuration alive while it is dumped and copied, whatever
    // the keeper does with its own reference.
    const boost::shared_ptr<const app_config_t> config =
        agent_->holder<client_keeper_t>()->get_config(conn, app_id, component, diff, pid);
    agent_log(log_debug2, "[Server] Config for client:");
    config->dump();
    std::map<std::string, std::string> pairs;
    config->to_map(pairs);
    // The size is known only once the pairs are built, so a request that fails earlier leaves no
    // mark.
    mark_if_large(pairs);
    return boost::make_tuple(true, pairs);
  } catch (const std::exception& e) {
    log_config_error(component, app_id, pid, e);
    // A failed answer carries an empty map, so the flag is what distinguishes it from a
    // configuration without entries.
    return boost::make_tuple(false, std::map<std::string, std::string>());
  }
}

bool request_handlers_t::handle_config_store(int conn, uint32_t app_id, const std::string& component, uint32_t pid,
                                             const std::string& peer,
                                             const std::map<std::string, std::string>& params) {
  agent_log(log_debug, "[Server] Config store request");
  // Marked before the try: the parameters already take up memory, whether or not the store
  // succeeds.
  mark_if_large(params);
  try {
    const std::string name = agent_->holder<amc_data_t>()->app_name(app_id);
    agent_log(log_debug2, "[Server] connect config store client, app=\"%s\" comp=\"%s\" ID=%d pid=%d, Addr=%s",
              name.c_str(), printable(component).c_str(), static_cast<int>(app_id), static_cast<int>(pid),
              printable(address_host(peer)).c_str());
    app_config_t config;
    // Names that compare equal after to_ci_string end up as one entry, holding the value that
    // comes last in the order of params.
    for (const auto& param : params) config[to_ci_string(param.first)] = param.second;
    agent_log(log_debug2, "[Server] Config from client:");
    config.dump();
    // Reached only when the whole configuration has been built, so a failure while converting the
    // parameters hands the keeper nothing.
    agent_->holder<client_keeper_t>()->set_config(conn, app_id, component, config);
    return true;
  } catch (const std::exception& e) {
    log_config_error(component, app_id, pid, e);
    return false;
  }
}

boost::tuple<bool, std::map<unsigned, bool>> request_handlers_t::handle_rights(int conn,
                                                                               const std::vector<unsigned>& ids) {
  agent_log(log_debug, "[Server] Rights request");
  try {
    rights_t rights;
    agent_->holder<client_keeper_t>()->get_rights(conn, std::vector<uint32_t>(ids.begin(), ids.end()), rights);
    std::map<unsigned, bool> answer;
    // The answer is built from what the keeper put into rights, not from the requested ids. Any
    // non-zero value becomes true, so 1 and 2 look the same to the client.
    for (const auto& right : rights) answer[static_cast<unsigned>(right.first)] = right.second != 0;
    return boost::make_tuple(true, answer);
  } catch (const std::exception&) {
    // Refused without a log line, unlike the configuration requests; the client sees false and an
    // empty map.
    return boost::make_tuple(false, std::map<unsigned, bool>());
  }
}

// Shared end of both virus report handlers. It catches nothing: an exception from the keeper or
// the backend reaches the caller, which chooses the answer. The source is fetched first, so if
// that throws, the backend gets no report.
void request_handlers_t::report_infections(int conn, const std::vector<quelt::velld::ObjectInfoEx>& records) {
  mark_if_large(records);
  log_records(records);
  stat_source_t source;
  agent_->holder<client_keeper_t>()->get_stat_source(conn, source);
  agent_->holder<backend_t>()->report_infections(records, source);
}

bool request_handlers_t::handle_virstat(int conn, const std::vector<quelt::velld::ObjectInfo>& objects) {
  agent_log(log_debug, "[Server] Got virstat");
  try {
    std::vector<quelt::velld::ObjectInfoEx> records;
    // The conversion is inside the try as well, so a failure here is logged and answered like one
    // in the reporting itself.
    for (const quelt::velld::ObjectInfo& object : objects) records.push_back(object_info_to_ex(object));
    report_infections(conn, records);
  } catch (const std::exception& e) {
    if (not_stored(e)) return false;
    static const quelt::ipc::QuPeerLineKind kind{"[Server] Failed to get virstat"};
    agent_peer_log(log_warning, kind, served_peer(), "[Server] Failed to get virstat: %s", printable(e.what()).c_str());
  }
  return true;
}

bool request_handlers_t::handle_virstat_ex(int conn, const std::vector<quelt::velld::ObjectInfoEx>& records) {
  agent_log(log_debug, "[Server] Got extended virstat (%u objects)", static_cast<unsigned>(records.size()));
  try {
    report_infections(conn, records);
  } catch (const std::exception& e) {
    if (not_stored(e)) return false;
    static const quelt::ipc::QuPeerLineKind kind{"Failed to get virstat"};
    agent_peer_log(log_warning, kind, served_peer(), "Failed to get virstat: %s", printable(e.what()).c_str());
  }
  return true;
}

bool request_handlers_t::handle_globalstat(int conn, const std::vector<quelt::velld::StatInfo>& entries) {
  agent_log(log_debug2, "[Server] Got global statistics");
  stat_counters_t counters = make_stat_counters();
  for (const quelt::velld::StatInfo& entry : entries) {
    // Assigns rather than adds: if an id occurs twice in one message, the later value stands.
    // Entries 3=10 and 3=4 leave counter 3 at 4, not 14.
    counters[static_cast<uint32_t>(entry.id)] = static_cast<uint32_t>(entry.value);
  }
  // Checked here because the text would otherwise be built for every message, even when the line
  // is not written.
  if (log_debug_enabled()) {
    agent_log(log_debug2, "[Server] Statistics data: %s", stat_counters_text(counters).c_str());
  }
  try {
    stat_source_t source;
    agent_->holder<client_keeper_t>()->get_stat_source(conn, source);
    agent_->holder<backend_t>()->report_statistics(counters, source);
  } catch (const std::exception& e) {
    if (not_stored(e)) return false;
    static const quelt::ipc::QuPeerLineKind kind{"[Server] Failed to get globalstat"};
    agent_peer_log(log_warning, kind, served_peer(), "[Server] Failed to get globalstat: %s",
                   printable(e.what()).c_str());
  }
  return true;
}

bool request_handlers_t::app_request_applies(const std::string& peer, const std::string& app_name, int pid) const {
  // The positive pid also matters to handle_start_app, which casts it to uint32_t: -1 would turn
  // into 4294967295.
  return is_local(address_host(peer)) && app_name != agent_app_name && pid > 0;
}

void request_handlers_t::handle_start_app(const std::string& peer, const std::string& app_name, int pid,
                                          const std::string& user, const std::string& argv) {
  agent_log(log_debug2, "[Server] Start app request: %s %s %d user=%s, argv= %s",
            printable(address_host(peer)).c_str(), printable(app_name).c_str(), pid, printable(user).c_str(),
            printable(argv).c_str());
  // A request that does not apply is dropped with no answer or error; its only trace is the debug
  // line above, written before the test for that reason.
  if (!app_request_applies(peer, app_name, pid)) return;
  uint32_t app_id = 0;
  // The try covers the name lookup alone. Errors from app_started below leave the handler, so
  // widening the block would change who deals with them.
  try {
    app_id = agent_->holder<amc_data_t>()->app_id(app_name);
  } catch (const std::exception& e) {
    static const quelt::ipc::QuPeerLineKind kind{"[Server] Failed to server start app"};
    agent_peer_log(log_error, kind, served_peer(), "[Server] Failed to server start app: %s",
                   printable(e.what()).c_str());
    return;
  }
  agent_->holder<client_keeper_t>()->app_started(app_id, static_cast<uint32_t>(pid), user, argv);
}

void request_handlers_t::handle_stop_app(const std::string& peer, const std::string& app_name, int pid) {
  agent_log(log_debug2, "[Server] stop app request: %s %s %d", printable(address_host(peer)).c_str(),
            printable(app_name).c_str(), pid);
  if (!app_request_applies(peer, app_name, pid)) return;
  uint32_t app_id = 0;
  try {
    app_id = agent_->holder<amc_data_t>()->app_id(app_name);
  } catch (const std::exception& e) {
    static const quelt::ipc::QuPeerLineKind kind{"[Server] Failed to server stop app"};
    agent_peer_log(log_error, kind, served_peer(), "[Server] Failed to server stop app: %s",
                   printable(e.what()).c_str());
    return;
  }
  // The keeper is told the application id only; the pid has served its purpose in the check and
  // the log line.
  agent_->holder<client_keeper_t>()->app_stopped(app_id);
}

bool request_handlers_t::handle_subscribe(int conn, uint32_t app_id, const std::string& component, uint32_t pid,
                                          const std::string& socket_path) {
  agent_log(log_debug, "[Server] Subscribe request");
  agent_log(log_debug2,
            "[Server] app: %d, comp %s, pid %d subscribed to config and rights changes; listens on socket %s",
            static_cast<int>(app_id), printable(component).c_str(), static_cast<int>(pid),
            printable(socket_path).c_str());
  // A refusal is logged by the keeper, with the path and the peer: once is enough.
  try {
    // The credentials are read from the connection itself. The application, component and pid in
    // the message are only claims and go no further than the log line above.
    agent_->holder<client_keeper_t>()->subscribe(conn, socket_path, peer_credentials_t::of_connection(conn));
    return true;
  } catch (const subscription_refused_t&) {
    return false;
  } catch (const std::exception& e) {
    static const quelt::ipc::QuPeerLineKind kind{"[Server] Subscribe failed"};
    agent_peer_log(log_error, kind, served_peer(), "[Server] Subscribe failed (%s)", printable(e.what()).c_str());
    return false;
  }
}

boost::tuple<unsigned, unsigned> request_handlers_t::handle_agent_status() {
  agent_log(log_debug, "[Server] Status request");
  // One status() call supplies both the log line and the answer, so the two show the same pair.
  const std::pair<uint32_t, uint32_t> status = agent_->holder<status_monitor_t>()->status();
  agent_log(log_debug2, "Status for client: %d %d", static_cast<int>(status.first), static_cast<int>(status.second));
  return boost::make_tuple(status.first, status.second);
}

bool request_handlers_t::handle_i_am(int conn, uint32_t app_id, const std::string& component, uint32_t pid,
                                     const std::string& user, const std::string& cmdline) {
  agent_log(log_debug, "[Server] \"i'am\" request");
  // What the message claims, and beside it who the kernel says sent it (asked only when the line is written).
  if (log_debug_enabled()) {
    agent_log(log_debug2, "[Server] sock %d, app %d, comp %s, pid %d, user %s, cmdline %s; peer %s", conn,
              static_cast<int>(app_id), printable(component).c_str(), static_cast<int>(pid), printable(user).c_str(),
              printable(cmdline).c_str(), peer_credentials_t::of_connection(conn).text().c_str());
  }
  // A begin the message queue could not store is answered as failed, and logged by the queue alone: passed on, it
  // would leave the request unanswered and be logged again by every layer on its way to the worker thread.
  try {
    // The component is not passed on; it appears in the debug line only. The pid, user and command
    // line go to the keeper as the client stated them.
    agent_->holder<client_keeper_t>()->identify_client(conn, app_id, pid, user, cmdline);
  } catch (const record_not_stored_t&) {
    return false;
  }
  return true;
}

namespace {

// The handler behind the session's gate: the request has been read whole when the handler is called.
template <class handler_t>
auto gated(server_session_t& gate, handler_t handler) {
  // The gate is captured by reference and the handler by copy, so the returned callable may
  // outlive this call but not the session. The parameter pack lets one wrapper serve handlers with
  // a request tuple and the status handler, which has none; handlers returning nothing work too.
  return [&gate, handler](const auto&... request) {
    // A named local, so the pass lasts until the handler has returned or thrown and the return
    // value is built. An unnamed temporary would be gone before the handler started.
    const server_session_t::handler_pass_t pass(gate);
    return handler(request...);
  };
}

}  // namespace

// Each lambda picks the tuple fields its handler needs by position. The indexes must match the
// tuples declared with the messages: where neighbouring fields have convertible types, a shifted
// index still compiles and passes the wrong value.
std::vector<std::unique_ptr<quelt::ipc::QuServerProtocol>> make_protocols(request_handlers_t& h,
                                                                          server_session_t& gate) {
  using namespace quelt::velld;
  using boost::get;
  std::vector<std::unique_ptr<quelt::ipc::QuServerProtocol>> protocols;
  protocols.emplace_back(new QuConfigServer(gated(gate, [&h](const auto& r) {
    return h.handle_config(get<0>(r), get<1>(r), get<2>(r), get<3>(r), get<4>(r), get<5>(r));
  })));
  protocols.emplace_back(new QuConfigStoreServer(gated(gate, [&h](const auto& r) {
    return h.handle_config_store(get<0>(r), get<1>(r), get<2>(r), get<3>(r), get<4>(r), get<5>(r));
  })));
  // Only the connection (field 0) and the requested ids (field 5) are used; the fields between
  // them are skipped.
  protocols.emplace_back(
      new QuRightsServer(gated(gate, [&h](const auto& r) { return h.handle_rights(get<0>(r), get<5>(r)); })));
  protocols.emplace_back(
      new QuVirstatServer(gated(gate, [&h](const auto& r) { return h.handle_virstat(get<0>(r), get<2>(r)); })));
  protocols.emplace_back(
      new QuVirstatExServer(gated(gate, [&h](const auto& r) { return h.handle_virstat_ex(get<0>(r), get<1>(r)); })));
  protocols.emplace_back(new QuGlobalstatServer(
      gated(gate, [&h](const auto& r) { return h.handle_globalstat(get<0>(r), get<1>(r)); })));
  // The start and stop lambdas have no return statement, since these handlers produce no answer.
  protocols.emplace_back(new QuStartAppServer(gated(gate, [&h](const auto& r) {
    h.handle_start_app(get<0>(r), get<1>(r), get<2>(r), get<3>(r), get<4>(r));
  })));
  protocols.emplace_back(new QuStopAppServer(
      gated(gate, [&h](const auto& r) { h.handle_stop_app(get<0>(r), get<1>(r), get<2>(r)); })));
  // Field 4 is skipped: the socket path is field 5.
  protocols.emplace_back(new QuSubscribeServer(gated(gate, [&h](const auto& r) {
    return h.handle_subscribe(get<0>(r), get<1>(r), get<2>(r), get<3>(r), get<5>(r));
  })));
  // This request has no fields, so the lambda takes no parameter and gated calls it with an empty
  // pack.
  protocols.emplace_back(new QuAgentStatusServer(gated(gate, [&h] { return h.handle_agent_status(); })));
  protocols.emplace_back(new QuIAmServer(gated(gate, [&h](const auto& r) {
    return h.handle_i_am(get<0>(r), get<1>(r), get<2>(r), get<3>(r), get<4>(r), get<5>(r));
  })));
  return protocols;
}
