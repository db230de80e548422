// The message classes of the local protocol on both sides. The first byte picks the way in:
//  0: bytes a local program sends as a request, read by a server class as the server session reads them;
//  1: bytes a server sends as a response, read by a client class (the agent reads the monitor's replies so);
//  2: a client built from the input's values: its request is read by its server, the server's response by the
//     client, and what the client sent must reach the handler unchanged, what the handler answered the client.
// The second byte picks the message kind. Bytes to read arrive on a real socket from a writer thread that then
// stops writing; the escape 0xFE, a 16-bit count, a length and that many bytes writes those bytes count times
// (count 0: the byte 0xFE itself), so that short inputs reach the list bound. A read ends in a value or in one of
// the errors the readers document (the end of the bytes, a length or count past the unit's or the list's bound,
// a request type, version or response header the reader refuses); any other error is a finding.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ipc/messages/qu_app_messages.h"
#include "ipc/messages/qu_config_messages.h"
#include "ipc/messages/qu_rights_messages.h"
#include "ipc/messages/qu_stat_messages.h"
#include "ipc/messages/qu_status_messages.h"
#include "ipc/messages/qu_subscribe_messages.h"
#include "ipc/qu_ddp_unit.h"
#include "ipc/qu_exception.h"
#include "ipc/qu_limits.h"
#include "ipc/qu_log.h"
#include "ipc/qu_unix_socket.h"

namespace {

using namespace quelt::velld;
using quelt::ipc::QuDdpUnit;
using quelt::ipc::kMaxListEntries;

// What the escape may expand an input to: room for any count past the list bound and some 65,000 four-byte
// entries. The unit reads one field per receive, some 8 us each in a sanitizer build, so a list at the bound of
// larger entries takes longer than the fuzzer's 2 s per input; the tests read those.
const size_t kMaxExpanded = 256 * 1024;
const uint8_t kEscape = 0xFE;

boost::shared_ptr<quelt::ipc::io_service_runner_t> runner() {
  static boost::shared_ptr<quelt::ipc::io_service_runner_t> instance = quelt::ipc::io_service_runner_t::create();
  return instance;
}

std::string expand(const uint8_t* data, size_t size) {
  std::string out;
  size_t at = 0;
  while (at < size && out.size() < kMaxExpanded) {
    if (data[at] != kEscape || size - at < 4) {
      out += static_cast<char>(data[at++]);
      continue;
    }
    const size_t count = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    const size_t length = std::min<size_t>(data[at + 3], size - at - 4);
    if (count == 0) {
      out += static_cast<char>(kEscape);
      at += 3;
      continue;
    }
    const std::string piece(reinterpret_cast<const char*>(data + at + 4), length);
    for (size_t turn = 0; turn < count && out.size() < kMaxExpanded; ++turn) out += piece;
    at += 4 + length;
  }
  return out;
}

// A connection whose peer writes the given bytes from a thread of its own, then stops writing. Closing the
// connection ends a write that the reader left unread.
class fed_connection_t {
 public:
  explicit fed_connection_t(std::string bytes) : bytes_(std::move(bytes)) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz_n::finding("socketpair failed");
    far_ = fds[1];
    connection_.reset(new quelt::ipc::QuUnixSocket(runner()));
    connection_->Assign(fds[0]);
    connection_->SetRemoteAddress(
        boost::shared_ptr<quelt::ipc::QuIpcAddress>(new quelt::ipc::QuUnixSocketAddress(std::string())));
    writer_ = std::thread([this] { Write(); });
  }
  ~fed_connection_t() {
    connection_->Close();
    writer_.join();
    close(far_);
  }

  void Bind(QuDdpUnit& unit) const {
    unit.SetConnection(connection_);
    unit.SetDeadline(quelt::base::QuDeadline(quelt::base::QuTimeout(2, quelt::base::QuTimeout::kSeconds)));
  }

 private:
  void Write() {
    size_t sent = 0;
    while (sent < bytes_.size()) {
      const ssize_t n = send(far_, bytes_.data() + sent, bytes_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(far_, SHUT_WR);
  }

  const std::string bytes_;
  int far_;
  boost::shared_ptr<quelt::ipc::QuUnixSocket> connection_;
  std::thread writer_;
};

bool contains_any(const std::string& text, std::initializer_list<const char*> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](const char* part) { return text.find(part) != std::string::npos; });
}

// The errors the readers document for bad bytes; anything else is a finding.
void expect_documented(const std::exception& error) {
  const std::string text = error.what();
  if (dynamic_cast<const quelt::ipc::QuIpcErrorClosedByPeer*>(&error) != nullptr) return;
  if (dynamic_cast<const quelt::ipc::QuIpcError*>(&error) != nullptr) {
    if (contains_any(text, {"- bad length ", "- bad count ", "- the exchange would read more than "})) return;
  } else if (dynamic_cast<const std::length_error*>(&error) != nullptr) {
    if (contains_any(text, {" in one message, at most 65536", ": negative count of "})) return;
  } else if (typeid(error) == typeid(quelt::base::QuException)) {
    if (contains_any(text, {"ConfigServer::invalid request type ->", "StatServer: got unsupported version(",
                            "Client::invalid response type ->", "Client::ParseResponse - invalid response code"})) {
      return;
    }
  }
  fuzz_n::finding(std::string("undocumented error (") + typeid(error).name() + "): " + text);
}

// Values taken from the input, in order; past its end every value is empty or zero.
class values_t {
 public:
  values_t(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  int32_t int32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | byte();
    return static_cast<int32_t>(value);
  }
  // Up to 63 bytes: a list at the bound of such texts stays a few MiB.
  std::string text() {
    const size_t length = std::min<size_t>(byte() % 64, size_ - at_);
    const std::string out(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return out;
  }
  // A list size: small most of the time, just past the bound when the input asks for it. (A list at the bound
  // takes the unit one read per field, some 200,000 reads for a round trip: seconds, not a fuzzing step.)
  size_t count() {
    const uint8_t b = byte();
    if (b < 0xF0) return b % 8;
    return kMaxListEntries + 1 + (b - 0xF0);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

bool reload(std::list<int>* const& pids) { return !pids->empty(); }

std::vector<std::unique_ptr<quelt::ipc::QuServerProtocol>> make_servers() {
  std::vector<std::unique_ptr<quelt::ipc::QuServerProtocol>> servers;
  servers.emplace_back(new QuConfigServer([](QuConfigServer::Handler::argument_type in) {
    return boost::tuples::make_tuple(in.get<1>() % 2 == 1, std::map<std::string, std::string>{{"comp", in.get<2>()}});
  }));
  servers.emplace_back(new QuConfigStoreServer(
      [](QuConfigStoreServer::Handler::argument_type in) { return !in.get<5>().empty(); }));
  servers.emplace_back(new QuStartAppServer([](QuStartAppServer::Handler::argument_type) {}));
  servers.emplace_back(new QuStopAppServer([](QuStopAppServer::Handler::argument_type) {}));
  servers.emplace_back(new QuReloadCompServer(QuReloadCompServer::Function(&reload)));
  servers.emplace_back(new QuVirstatServer([](QuVirstatServer::Handler::argument_type) { return true; }));
  servers.emplace_back(new QuVirstatExServer([](QuVirstatExServer::Handler::argument_type) { return true; }));
  servers.emplace_back(new QuGlobalstatServer(
      [](QuGlobalstatServer::Handler::argument_type in) { return !in.get<1>().empty(); }));
  servers.emplace_back(new QuSubscribeServer(
      [](QuSubscribeServer::Handler::argument_type in) { return !in.get<5>().empty(); }));
  servers.emplace_back(new QuRightsServer([](QuRightsServer::Handler::argument_type in) {
    std::map<unsigned int, bool> granted;
    for (unsigned int right : in.get<5>()) granted[right] = right % 2 == 1;
    return boost::tuples::make_tuple(true, granted);
  }));
  servers.emplace_back(new QuAgentStatusServer([] { return boost::tuples::make_tuple(3u, 6u); }));
  servers.emplace_back(
      new QuIAmServer([](QuIAmServer::Handler::argument_type in) { return !in.get<4>().empty(); }));
  return servers;
}

void read_request(uint8_t kind, const std::string& bytes) {
  static const std::vector<std::unique_ptr<quelt::ipc::QuServerProtocol>> servers = make_servers();
  const fed_connection_t peer(bytes);
  QuDdpUnit request, response;
  peer.Bind(request);
  try {
    servers[kind % servers.size()]->BuildResponse(request, response);
  } catch (const std::exception& error) {
    expect_documented(error);
  }
}

// Every client class that reads a response; the objects they read into stay alive while they read.
void read_response(uint8_t kind, const std::string& bytes) {
  static const std::string tag;
  static const std::vector<ObjectInfo> objects;
  static const std::vector<UrlInfo> urls;
  static const std::vector<ObjectInfoEx> objects_ex;
  static const std::vector<StatInfo> counters;
  const std::vector<std::function<std::unique_ptr<quelt::ipc::QuClientProtocol>()>> clients = {
      [] { return std::unique_ptr<quelt::ipc::QuClientProtocol>(new QuConfigClient(1, "c", 2, false)); },
      [] { return std::unique_ptr<quelt::ipc::QuClientProtocol>(new QuConfigStoreClient(1, "c", 2)); },
      [] { return std::unique_ptr<quelt::ipc::QuClientProtocol>(new QuRightsClient(1, "c", {1, 2}, 2)); },
      [] { return std::unique_ptr<quelt::ipc::QuClientProtocol>(new QuSubscribeClient(1, "c", "s", 2)); },
      [] { return std::unique_ptr<quelt::ipc::QuClientProtocol>(new QuAgentStatusClient()); },
      [] { return std::unique_ptr<quelt::ipc::QuClientProtocol>(new QuIAmClient(1, "c", "u", "l", 2)); },
      [] { return std::unique_ptr<quelt::ipc::QuClientProtocol>(new QuVirstatClient(tag, objects, urls)); },
      [] { return std::unique_ptr<quelt::ipc::QuClientProtocol>(new QuVirstatExClient(objects_ex)); },
      [] { return std::unique_ptr<quelt::ipc::QuClientProtocol>(new QuGlobalstatClient(counters)); },
      [] { return std::unique_ptr<quelt::ipc::QuClientProtocol>(new QuReloadCompClient({1})); },
  };
  const std::unique_ptr<quelt::ipc::QuClientProtocol> client = clients[kind % clients.size()]();
  const fed_connection_t peer(bytes);
  QuDdpUnit response;
  peer.Bind(response);
  try {
    client->ParseResponse(response);
  } catch (const std::exception& error) {
    expect_documented(error);
  }
}

// One exchange of a client with its server over two sockets: the request's bytes to the server, the response's
// bytes to the client. False when the server refused the request with a documented error.
bool exchange(quelt::ipc::QuClientProtocol& client, quelt::ipc::QuServerProtocol& server) {
  QuDdpUnit built;
  fuzz_n::check(client.BuildRequest(built), "a client refused to build its request");
  QuDdpUnit request, response;
  {
    const fed_connection_t to_server(built.GetData());
    to_server.Bind(request);
    try {
      fuzz_n::check(server.BuildResponse(request, response), "a server answered false");
    } catch (const std::exception& error) {
      expect_documented(error);
      return false;
    }
  }
  const fed_connection_t to_client(response.GetData());
  QuDdpUnit reply;
  to_client.Bind(reply);
  fuzz_n::check(client.ParseResponse(reply), "a client refused its server's response");
  return true;
}

// A list of count entries past the bound must be refused, one within it taken.
void expect_taken(bool taken, size_t count, const char* what) {
  fuzz_n::check(taken == (count <= kMaxListEntries), std::string("the list bound was not kept for ") + what);
}

void round_trip_config(values_t& in) {
  const int32_t app = in.int32();
  const std::string component = in.text();
  const int32_t pid = in.int32();
  const bool diff = in.byte() % 2 == 1;
  bool called = false;
  QuConfigServer server([&](QuConfigServer::Handler::argument_type got) {
    called = got.get<1>() == static_cast<uint32_t>(app) && got.get<2>() == component &&
             got.get<3>() == static_cast<uint32_t>(pid) && got.get<4>() == diff;
    return boost::tuples::make_tuple(true, std::map<std::string, std::string>{{"comp", component}, {"", ""}});
  });
  QuConfigClient client(app, component, pid, diff);
  fuzz_n::check(exchange(client, server) && called, "config: the handler got other values");
  fuzz_n::check(client.GetValues() == std::map<std::string, std::string>({{"comp", component}, {"", ""}}),
                "config: the client got other values");
}

void round_trip_config_store(values_t& in) {
  std::map<std::string, std::string> values;
  const size_t count = in.count();
  for (size_t i = 0; i < count; ++i) values[std::to_string(i)] = in.text();
  const std::string component = in.text();
  bool called = false;
  QuConfigStoreServer server([&](QuConfigStoreServer::Handler::argument_type got) {
    called = got.get<2>() == component && got.get<5>() == values;
    return true;
  });
  QuConfigStoreClient client(1, component, 2, values);
  const bool taken = exchange(client, server);
  expect_taken(taken, count, "config store");
  fuzz_n::check(!taken || (called && client.GetResponseCode() == 1), "config store: the handler got other values");
}

void round_trip_rights(values_t& in) {
  std::vector<unsigned int> ids;
  const size_t count = in.count();
  for (size_t i = 0; i < count; ++i) ids.push_back(static_cast<uint32_t>(in.int32()) ^ static_cast<uint32_t>(i));
  bool called = false;
  QuRightsServer server([&](QuRightsServer::Handler::argument_type got) {
    called = got.get<5>() == ids;
    std::map<unsigned int, bool> granted;
    for (unsigned int id : ids) granted[id] = id % 2 == 1;
    return boost::tuples::make_tuple(true, granted);
  });
  QuRightsClient client(1, in.text(), ids, 2);
  const bool taken = exchange(client, server);
  expect_taken(taken, count, "rights");
  if (!taken) return;
  fuzz_n::check(called, "rights: the handler got other ids");
  for (unsigned int id : ids) fuzz_n::check(client.HaveRight(id) == (id % 2 == 1), "rights: another grant");
}

void round_trip_subscribe(values_t& in) {
  const std::string component = in.text();
  const std::string socket = in.text();
  bool called = false;
  QuSubscribeServer server([&](QuSubscribeServer::Handler::argument_type got) {
    called = got.get<2>() == component && got.get<5>() == socket;
    return true;
  });
  QuSubscribeClient client(1, component, socket, 2);
  fuzz_n::check(exchange(client, server) && called && client.GetResponseCode() == 1, "subscribe: other values");
}

void round_trip_status(values_t& in) {
  const uint32_t state = static_cast<uint32_t>(in.int32());
  const uint32_t substate = static_cast<uint32_t>(in.int32());
  QuAgentStatusServer server([&] { return boost::tuples::make_tuple(state, substate); });
  QuAgentStatusClient client;
  fuzz_n::check(exchange(client, server) && client.GetState() == state && client.GetSubstate() == substate,
                "status: other values");
}

void round_trip_iam(values_t& in) {
  const std::string component = in.text();
  const std::string user = in.text();
  const std::string command_line = in.text();
  bool called = false;
  QuIAmServer server([&](QuIAmServer::Handler::argument_type got) {
    called = got.get<2>() == component && got.get<4>() == user && got.get<5>() == command_line;
    return true;
  });
  QuIAmClient client(1, component, user, command_line, 2);
  fuzz_n::check(exchange(client, server) && called, "i am: other values");
}

void round_trip_virstat(values_t& in) {
  const std::string tag = in.text();
  std::vector<ObjectInfo> objects(in.count(), ObjectInfo{in.text(), in.int32()});
  std::vector<UrlInfo> urls(in.count(), UrlInfo{in.text(), {}});
  if (!urls.empty()) urls.back().items.assign(in.count(), in.text());
  bool called = false;
  QuVirstatServer server([&](QuVirstatServer::Handler::argument_type got) {
    called = got.get<1>() == tag && got.get<2>().size() == objects.size() && got.get<3>().size() == urls.size() &&
             (urls.empty() || got.get<3>().back().items == urls.back().items);
    return true;
  });
  QuVirstatClient client(tag, objects, urls);
  const bool taken = exchange(client, server);
  expect_taken(taken, std::max({objects.size(), urls.size(), urls.empty() ? 0 : urls.back().items.size()}),
               "virus statistics");
  fuzz_n::check(!taken || called, "virus statistics: other values");
}

void round_trip_virstat_ex(values_t& in) {
  std::vector<ObjectInfoEx> objects(in.count(),
                                    ObjectInfoEx{in.text(), in.int32(), in.text(), in.text(), in.int32(), in.int32()});
  bool called = false;
  QuVirstatExServer server([&](QuVirstatExServer::Handler::argument_type got) {
    called = got.get<1>().size() == objects.size() &&
             (objects.empty() || (got.get<1>().back().object == objects.back().object &&
                                  got.get<1>().back().treatment == objects.back().treatment));
    return true;
  });
  QuVirstatExClient client(objects);
  const bool taken = exchange(client, server);
  expect_taken(taken, objects.size(), "extended statistics");
  fuzz_n::check(!taken || called, "extended statistics: other values");
}

void round_trip_globalstat(values_t& in) {
  std::vector<StatInfo> counters(in.count(), StatInfo{in.int32(), in.int32()});
  bool called = false;
  QuGlobalstatServer server([&](QuGlobalstatServer::Handler::argument_type got) {
    called = got.get<1>().size() == counters.size();
    return !counters.empty();
  });
  QuGlobalstatClient client(counters);
  const bool taken = exchange(client, server);
  expect_taken(taken, counters.size(), "global statistics");
  fuzz_n::check(!taken || (called && client.GetResult() == !counters.empty()), "global statistics: other values");
}

void round_trip_app(values_t& in) {
  const std::string application = in.text();
  const int32_t pid = in.int32();
  const std::string user = in.text();
  const std::string arguments = in.text();
  bool started = false;
  QuStartAppServer start([&](QuStartAppServer::Handler::argument_type got) {
    started = got.get<1>() == application && got.get<2>() == pid && got.get<3>() == user && got.get<4>() == arguments;
  });
  QuStartAppClient start_client(application, pid, user, arguments);
  fuzz_n::check(exchange(start_client, start) && started, "start: other values");
  bool stopped = false;
  QuStopAppServer stop([&](QuStopAppServer::Handler::argument_type got) {
    stopped = got.get<1>() == application && got.get<2>() == pid;
  });
  QuStopAppClient stop_client(application, pid);
  fuzz_n::check(exchange(stop_client, stop) && stopped, "stop: other values");
}

// The agent's request to the process monitor, which answers nothing.
void round_trip_reload(values_t& in) {
  std::list<int> pids;
  const size_t count = in.count();
  for (size_t i = 0; i < count; ++i) pids.push_back(in.int32());
  static std::list<int> seen;
  QuReloadCompServer server(QuReloadCompServer::Function([](std::list<int>* const& got) {
    seen = *got;
    return true;
  }));
  seen.clear();
  QuReloadCompClient client(pids);
  const bool taken = exchange(client, server);
  expect_taken(taken, count, "reload");
  fuzz_n::check(!taken || seen == pids, "reload: the monitor got other process ids");
}

void round_trip(uint8_t kind, values_t& in) {
  static const std::vector<void (*)(values_t&)> pairs = {
      &round_trip_config,  &round_trip_config_store, &round_trip_rights,     &round_trip_subscribe,
      &round_trip_status,  &round_trip_iam,          &round_trip_virstat,    &round_trip_virstat_ex,
      &round_trip_globalstat, &round_trip_app,       &round_trip_reload,
  };
  pairs[kind % pairs.size()](in);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quelt::ipc::GetLog().Configure("/dev/null", "debug", "Mail", false, false, std::string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t way = data[0] % 3;
  const uint8_t kind = data[1];
  if (way == 0) {
    read_request(kind, expand(data + 2, size - 2));
  } else if (way == 1) {
    read_response(kind, expand(data + 2, size - 2));
  } else {
    values_t values(data + 2, size - 2);
    round_trip(kind, values);
  }
  return 0;
}
