// The library's server side seen from outside: a server session on the server pool with every server class of the
// local protocol registered, served by worker threads, stopped on SIGTERM the way the agent's local server stops
// (cancel each worker, join, close). Its handlers answer deterministically and print one JSON line per call with the
// fields they decoded, so that a client in any language can check both directions of the wire.
//
//   ipc_probe_server <address spec> <threads> <request time-out ms, 0: none> <ipc log file>
//
// Prints {"msg": "ready"} once it listens and {"msg": "stopped"} after the session is closed. Exit status 0
// after SIGTERM, 1 when the session cannot open, 2 for bad arguments.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/messages/qu_app_messages.h"
#include "ipc/messages/qu_config_messages.h"
#include "ipc/messages/qu_rights_messages.h"
#include "ipc/messages/qu_stat_messages.h"
#include "ipc/messages/qu_status_messages.h"
#include "ipc/messages/qu_subscribe_messages.h"
#include "ipc/qu_exception.h"
#include "ipc/qu_ipc_factory.h"
#include "ipc/qu_log.h"
#include "ipc/session/qu_pool_server.h"
#include "ipc/session/qu_session.h"
#include "kern/allocator.h"
#include "tests/support/session_workers.h"

using namespace quelt::velld;

namespace {

// One JSON object on one line; strings are escaped byte by byte (bytes above 0x7F as \u00XX), so that any bytes a
// client sent can be compared after decoding.
class line_t {
 public:
  explicit line_t(const std::string& message) { Text("msg", message); }
  line_t& Text(const std::string& key, const std::string& value) {
    Key(key);
    Quote(value);
    return *this;
  }
  line_t& Number(const std::string& key, long long value) {
    Key(key);
    out_ << value;
    return *this;
  }
  line_t& Flag(const std::string& key, bool value) {
    Key(key);
    out_ << (value ? "true" : "false");
    return *this;
  }
  // A raw JSON value built by the caller.
  line_t& Raw(const std::string& key, const std::string& json) {
    Key(key);
    out_ << json;
    return *this;
  }
  static std::string Quoted(const std::string& value) {
    std::string out = "\"";
    for (unsigned char c : value) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c > 0x7E) {
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }
  void Print() {
    static std::mutex mutex;
    const std::string text = out_.str() + "}\n";
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  void Key(const std::string& key) {
    out_ << (first_ ? "{" : ", ") << Quoted(key) << ": ";
    first_ = false;
  }
  void Quote(const std::string& value) { out_ << Quoted(value); }

  std::ostringstream out_;
  bool first_ = true;
};

template <typename Range, typename Format>
std::string List(const Range& range, Format format) {
  std::string out = "[";
  for (const auto& entry : range) out += (out.size() > 1 ? ", " : "") + format(entry);
  return out + "]";
}

std::string Map(const std::map<std::string, std::string>& values) {
  std::string out = "{";
  for (const auto& value : values) {
    out += (out.size() > 1 ? ", " : "") + line_t::Quoted(value.first) + ": " + line_t::Quoted(value.second);
  }
  return out + "}";
}

QuConfigServer::Handler::result_type Config(QuConfigServer::Handler::argument_type in) {
  line_t("config").Number("fd", in.get<0>()).Number("app", in.get<1>()).Text("comp", in.get<2>())
      .Number("pid", in.get<3>()).Flag("diff", in.get<4>()).Text("peer", in.get<5>()).Print();
  const std::map<std::string, std::string> values = {{"app", std::to_string(in.get<1>())},
                                                     {"comp", in.get<2>()},
                                                     {"diff", in.get<4>() ? "1" : "0"},
                                                     {"pid", std::to_string(in.get<3>())}};
  return boost::tuples::make_tuple(in.get<1>() % 2 == 1, values);
}

bool Store(QuConfigStoreServer::Handler::argument_type in) {
  line_t("store").Number("fd", in.get<0>()).Number("app", in.get<1>()).Text("comp", in.get<2>())
      .Number("pid", in.get<3>()).Text("peer", in.get<4>()).Raw("values", Map(in.get<5>())).Print();
  return !in.get<5>().empty();
}

bool Subscribe(QuSubscribeServer::Handler::argument_type in) {
  line_t("subscribe").Number("fd", in.get<0>()).Number("app", in.get<1>()).Text("comp", in.get<2>())
      .Number("pid", in.get<3>()).Text("peer", in.get<4>()).Text("socket", in.get<5>()).Print();
  return !in.get<5>().empty();
}

QuRightsServer::Handler::result_type Rights(QuRightsServer::Handler::argument_type in) {
  line_t("rights").Number("fd", in.get<0>()).Number("app", in.get<1>()).Text("comp", in.get<2>())
      .Number("pid", in.get<3>()).Text("peer", in.get<4>())
      .Raw("rights", List(in.get<5>(), [](unsigned int right) { return std::to_string(right); })).Print();
  std::map<unsigned int, bool> granted;
  for (unsigned int right : in.get<5>()) granted[right] = right % 2 == 1;
  return boost::tuples::make_tuple(true, granted);
}

QuAgentStatusServer::Handler::result_type Status() {
  line_t("status").Print();
  return boost::tuples::make_tuple(3u, 6u);
}

bool IAm(QuIAmServer::Handler::argument_type in) {
  line_t("iam").Number("fd", in.get<0>()).Number("app", in.get<1>()).Text("comp", in.get<2>())
      .Number("pid", in.get<3>()).Text("user", in.get<4>()).Text("cmdline", in.get<5>()).Print();
  return !in.get<4>().empty();
}

bool Virstat(QuVirstatServer::Handler::argument_type in) {
  line_t("virstat").Number("fd", in.get<0>()).Text("tag", in.get<1>())
      .Raw("objects", List(in.get<2>(), [](const ObjectInfo& object) {
             return "[" + line_t::Quoted(object.infection) + ", " + std::to_string(object.type) + "]";
           }))
      .Raw("urls", List(in.get<3>(), [](const UrlInfo& url) {
             return "[" + line_t::Quoted(url.url) + ", " + List(url.items, line_t::Quoted) + "]";
           }))
      .Print();
  return true;
}

bool VirstatEx(QuVirstatExServer::Handler::argument_type in) {
  line_t("virstat_ex").Number("fd", in.get<0>())
      .Raw("objects", List(in.get<1>(), [](const ObjectInfoEx& o) {
             return "[" + line_t::Quoted(o.object) + ", " + std::to_string(o.code) + ", " + line_t::Quoted(o.detail) +
                    ", " + line_t::Quoted(o.infection) + ", " + std::to_string(o.type) + ", " +
                    std::to_string(o.treatment) + "]";
           }))
      .Print();
  return true;
}

bool Globalstat(QuGlobalstatServer::Handler::argument_type in) {
  line_t("global").Number("fd", in.get<0>())
      .Raw("counters", List(in.get<1>(), [](const StatInfo& counter) {
             return "[" + std::to_string(counter.id) + ", " + std::to_string(counter.value) + "]";
           }))
      .Print();
  return !in.get<1>().empty();
}

void Start(QuStartAppServer::Handler::argument_type in) {
  line_t("start").Text("peer", in.get<0>()).Text("app", in.get<1>()).Number("pid", in.get<2>())
      .Text("user", in.get<3>()).Text("args", in.get<4>()).Print();
}

void Stop(QuStopAppServer::Handler::argument_type in) {
  line_t("stop").Text("peer", in.get<0>()).Text("app", in.get<1>()).Number("pid", in.get<2>()).Print();
}

bool Reload(std::list<int>* const& pids) {
  line_t("reload").Raw("pids", List(*pids, [](int pid) { return std::to_string(pid); })).Print();
  return !pids->empty();
}

std::vector<std::unique_ptr<quelt::ipc::QuServerProtocol>> MakeServers() {
  std::vector<std::unique_ptr<quelt::ipc::QuServerProtocol>> servers;
  servers.emplace_back(new QuConfigServer(&Config));
  servers.emplace_back(new QuConfigStoreServer(&Store));
  servers.emplace_back(new QuSubscribeServer(&Subscribe));
  servers.emplace_back(new QuRightsServer(&Rights));
  servers.emplace_back(new QuAgentStatusServer(&Status));
  servers.emplace_back(new QuIAmServer(&IAm));
  servers.emplace_back(new QuVirstatServer(&Virstat));
  servers.emplace_back(new QuVirstatExServer(&VirstatEx));
  servers.emplace_back(new QuGlobalstatServer(&Globalstat));
  servers.emplace_back(new QuStartAppServer(&Start));
  servers.emplace_back(new QuStopAppServer(&Stop));
  servers.emplace_back(new QuReloadCompServer(QuReloadCompServer::Function(&Reload)));
  return servers;
}

int Usage() {
  std::cerr << "usage: ipc_probe_server <address spec> <threads> <request time-out ms> <ipc log file>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // As in the agent: what the memory test measures is what the readers keep, not blocks an arena keeps once freed.
  kern_n::pin_allocator_thresholds();
  if (argc != 5) return Usage();
  int threads = 0;
  int timeout_ms = 0;
  try {
    threads = std::stoi(argv[2]);
    timeout_ms = std::stoi(argv[3]);
  } catch (const std::exception&) {
    return Usage();
  }
  if (threads < 1 || threads > 256 || timeout_ms < 0) return Usage();
  // SIGTERM is taken by sigwait below; every thread started from here on inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  quelt::ipc::GetLog().Configure(argv[4], "info", "Mail", false, false, std::string());

  const std::vector<std::unique_ptr<quelt::ipc::QuServerProtocol>> servers = MakeServers();
  std::unique_ptr<quelt::ipc::QuServerSession> session(
      new quelt::ipc::QuServerSession(new quelt::ipc::QuPersistentServerPoolManager(quelt::ipc::QuIpcFactory::Instance())));
  for (const auto& server : servers) session->Register(server.get());
  if (timeout_ms > 0) session->SetTimeout(quelt::base::QuTimeout(timeout_ms, quelt::base::QuTimeout::kMilliseconds));
  try {
    if (!session->Open(argv[1], quelt::ipc::ConnSettings())) {
      std::cerr << "ipc_probe_server: cannot listen at " << argv[1] << "\n";
      return 1;
    }
  } catch (const std::exception& error) {
    std::cerr << "ipc_probe_server: " << error.what() << "\n";
    return 1;
  }
  {
    // Their ids are known before the first request, so the stop can cancel every one of them.
    const test_support_n::session_workers_t workers(*session, threads);
    line_t("ready").Print();
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
  }
  session->Close();
  session.reset();
  line_t("stopped").Print();
  return 0;
}
