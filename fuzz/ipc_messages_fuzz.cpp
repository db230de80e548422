// Bytes a local program sends as a request of the local protocol, read by the server classes as the server session
// reads them. The first byte picks the server class; the rest arrives on a real socket whose peer then stops
// writing. A request is either answered or refused with one of the errors the servers document (the library's
// errors, a negative statistics count); nothing is reserved from an announced count or length, and no read waits
// once the peer has stopped.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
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
#include "ipc/qu_log.h"
#include "ipc/qu_unix_socket.h"

namespace {

// A socket buffer holds this much without a reader.
const size_t kMaxInput = 64 * 1024;

using namespace quelt::velld;

boost::shared_ptr<quelt::ipc::io_service_runner_t> runner() {
  static boost::shared_ptr<quelt::ipc::io_service_runner_t> instance = quelt::ipc::io_service_runner_t::create();
  return instance;
}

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quelt::ipc::GetLog().Configure("/dev/null", "debug", "Mail", false, false, std::string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::unique_ptr<quelt::ipc::QuServerProtocol>> servers = make_servers();
  if (size == 0) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz_n::finding("socketpair failed");
  const size_t length = std::min(size - 1, kMaxInput);
  if (length > 0 && write(fds[1], data + 1, length) != static_cast<ssize_t>(length)) {
    fuzz_n::finding("cannot write the input");
  }
  shutdown(fds[1], SHUT_WR);
  boost::shared_ptr<quelt::ipc::QuUnixSocket> connection(new quelt::ipc::QuUnixSocket(runner()));
  connection->Assign(fds[0]);
  connection->SetRemoteAddress(
      boost::shared_ptr<quelt::ipc::QuIpcAddress>(new quelt::ipc::QuUnixSocketAddress(std::string())));
  quelt::ipc::QuDdpUnit request, response;
  request.SetConnection(connection);
  request.SetDeadline(quelt::base::QuDeadline(quelt::base::QuTimeout(2, quelt::base::QuTimeout::kSeconds)));
  try {
    servers[data[0] % servers.size()]->BuildResponse(request, response);
  } catch (const quelt::ipc::QuIpcError&) {
    // the end of the bytes (closed by peer) or a length past the unit's bounds
  } catch (const quelt::base::QuTimedOut& error) {
    fuzz_n::finding(std::string("a read waited although the peer had stopped writing: ") + error.what());
  } catch (const quelt::base::QuException&) {
    // a request type or version that the server refuses
  } catch (const std::length_error&) {
    // a negative count of a statistics list
  }
  close(fds[1]);
  return 0;
}
