/*
 * Pins the bytes and the call behaviour of the start, stop and reload messages for clients and
 * servers. One table of client cases drives both the byte-for-byte check of the requests and the
 * run of each client against its server over a socket pair. The servers in servers_t have handlers
 * that turn their arguments into text, which is compared with the table. The remaining tests write
 * raw requests from the far end and check what the server read, called, returned or threw.
 */
#include "ipc/messages/qu_app_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "ipc/qu_exception.h"
#include "tests/ipc/ipc_log_capture.h"
#include "tests/ipc/messages/message_link.h"

using namespace quelt::velld;
using quelt::ipc::QuClientProtocol;
using quelt::ipc::QuDdpUnit;
using quelt::ipc::QuIpcError;
using quelt::ipc::QuServerProtocol;

namespace {

// What a server's handler was given, flattened to text so that one table can compare every message.
struct seen_t {
  std::vector<std::string> calls;
};

// Handlers come before the servers because members are initialised in declaration order and each
// server is built from its handler. The lambdas hold this, so a copy of the object would still
// record into the original.
struct servers_t {
  seen_t seen;
  bool reload_answer = true;
  QuStartAppServer::Handler start_handler = [this](const QuStartAppServer::Handler::argument_type values) {
    // Value 0 is the peer address. The brackets keep an empty user or argument string visible, as
    // in "start @ a -1 [] []".
    seen.calls.push_back("start " + values.get<0>() + " " + values.get<1>() + " " +
                         std::to_string(values.get<2>()) + " [" + values.get<3>() + "] [" + values.get<4>() + "]");
  };
  QuStopAppServer::Handler stop_handler = [this](const QuStopAppServer::Handler::argument_type values) {
    seen.calls.push_back("stop " + values.get<0>() + " " + values.get<1>() + " " + std::to_string(values.get<2>()));
  };
  QuReloadCompServer::Handler reload_handler = [this](std::list<int>* const& pids) {
    std::string text = "reload";
    for (int pid : *pids) text += " " + std::to_string(pid);
    seen.calls.push_back(text);
    return reload_answer;
  };
  QuStartAppServer start{start_handler};
  QuStopAppServer stop{stop_handler};
  QuReloadCompServer reload{&reload_handler};
};

struct client_case_t {
  const char* name;
  // Builds a new client on each call, so the two tests that share the table do not share a
  // client's state.
  std::function<std::unique_ptr<QuClientProtocol>()> make;
  uint32_t id;
  std::string request;
  std::string handled;  // with "@" for the peer address
};

// Integers are big-endian and strings follow a four-byte length: pid 300 is 0x012C, hence the
// bytes 0, 0, 1, 0x2C, and 0x01020304 reaches the stop handler as 16909060. The reload texts have
// no "@" because that handler is given the pid list alone.
std::vector<client_case_t> client_cases() {
  return {
      {"start", [] { return std::unique_ptr<QuClientProtocol>(new QuStartAppClient("esd", 77, "root", "-d x")); },
       0x2009,
       Bytes({0, 0, 0, 3}) + "esd" + Bytes({0, 0, 0, 77, 0, 0, 0, 4}) + "root" + Bytes({0, 0, 0, 4}) + "-d x",
       "start @ esd 77 [root] [-d x]"},
      {"start with empty user and arguments",
       [] { return std::unique_ptr<QuClientProtocol>(new QuStartAppClient("a", -1, "", "")); }, 0x2009,
       Bytes({0, 0, 0, 1, 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}), "start @ a -1 [] []"},
      {"stop", [] { return std::unique_ptr<QuClientProtocol>(new QuStopAppClient("esd", 0x01020304)); }, 0x200A,
       Bytes({0, 0, 0, 3}) + "esd" + Bytes({1, 2, 3, 4}), "stop @ esd 16909060"},
      {"reload in list order, not sorted",
       [] { return std::unique_ptr<QuClientProtocol>(new QuReloadCompClient({300, 100, 200})); }, 0x2008,
       Bytes({0, 0, 0, 3, 0, 0, 1, 0x2C, 0, 0, 0, 100, 0, 0, 0, 200}), "reload 300 100 200"},
      {"reload of nothing", [] { return std::unique_ptr<QuClientProtocol>(new QuReloadCompClient({})); }, 0x2008,
       Bytes({0, 0, 0, 0}), "reload"},
  };
}

// An id other than those of start and stop selects the reload server, so a further message in the
// tables needs its own branch here.
QuServerProtocol& server_for(servers_t& servers, uint32_t id) {
  if (id == 0x2009) return servers.start;
  if (id == 0x200A) return servers.stop;
  return servers.reload;
}

std::string with_peer(std::string text, const std::string& peer) {
  const size_t at = text.find('@');
  if (at != std::string::npos) text.replace(at, 1, peer);
  return text;
}

}  // namespace

TEST(app_messages, clients_write_exact_request_bytes_and_no_protocol_id) {
  for (const client_case_t& c : client_cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<QuClientProtocol> client = c.make();
    QuDdpUnit unit;
    EXPECT_TRUE(client->BuildRequest(unit));
    // The unit is neither bound nor pushed, so GetData is what BuildRequest wrote; a message id
    // written by the client would show up here as extra bytes.
    EXPECT_EQ(c.request, unit.GetData());
    EXPECT_EQ(c.id, client->GetId());
    EXPECT_TRUE(client->IsComplete());
  }
}

TEST(app_messages, each_client_against_its_server_over_a_socket_sends_no_response_byte) {
  for (const client_case_t& c : client_cases()) {
    SCOPED_TRACE(c.name);
    servers_t servers;
    message_link_t link;
    std::unique_ptr<QuClientProtocol> client = c.make();
    // Request and response sit on the near end, request_in and response_out on the far end. One
    // thread plays both sides in turn, which works because the small pushed request waits in the
    // socket's buffer until the server reads it.
    std::unique_ptr<quelt::ipc::QuPDU> request(client->CreateUnit()), request_in(client->CreateUnit());
    std::unique_ptr<quelt::ipc::QuPDU> response_out(client->CreateUnit()), response(client->CreateUnit());
    link.Bind(*request);
    link.Bind(*response);
    link.BindFar(*request_in);
    link.BindFar(*response_out);
    ASSERT_TRUE(client->BuildRequest(*request));
    ASSERT_TRUE(request->Push());
    QuServerProtocol& server = server_for(servers, c.id);
    EXPECT_EQ(c.id, server.GetId());
    EXPECT_TRUE(server.IsComplete());
    EXPECT_TRUE(server.BuildResponse(*request_in, *response_out));
    EXPECT_TRUE(response_out->GetData().empty());
    ASSERT_TRUE(response_out->Push());
    // The client reads nothing: with no byte on the way, a read would fail on the deadline instead.
    EXPECT_TRUE(client->ParseResponse(*response));
    ASSERT_EQ(1u, servers.seen.calls.size());
    EXPECT_EQ(with_peer(c.handled, request_in->GetRemoteAddressAsString()), servers.seen.calls[0]);
  }
}

TEST(app_messages, servers_read_the_whole_request_before_an_empty_handler_fails) {
  struct case_t {
    const char* name;
    std::function<std::unique_ptr<QuServerProtocol>()> make;
    std::string request;
  } cases[] = {
      {"start", [] { return std::unique_ptr<QuServerProtocol>(new QuStartAppServer(QuStartAppServer::Handler())); },
       Bytes({0, 0, 0, 1, 'a', 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"stop", [] { return std::unique_ptr<QuServerProtocol>(new QuStopAppServer(QuStopAppServer::Handler())); },
       Bytes({0, 0, 0, 1, 'a', 0, 0, 0, 2})},
      {"reload from a null function",
       [] { return std::unique_ptr<QuServerProtocol>(new QuReloadCompServer(QuReloadCompServer::Function())); },
       Bytes({0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 6})},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    message_link_t link;
    std::unique_ptr<QuServerProtocol> server = c.make();
    QuDdpUnit request, response;
    link.Bind(request);
    // The four 0x5A bytes are a sentinel behind the request: reading them back as one integer
    // shows that the server took the request exactly, leaving no field and reading nothing past
    // it.
    link.FarWrite(c.request + Bytes({0x5A, 0x5A, 0x5A, 0x5A}));
    try {
      server->BuildResponse(request, response);
      ADD_FAILURE() << "no failure";
    } catch (const boost::bad_function_call& error) {
      EXPECT_STREQ("call to empty boost::function", error.what());
    }
    EXPECT_TRUE(response.GetData().empty());
    EXPECT_EQ(0x5A5A5A5A, request.GetInt32());
  }
}

// As signed integers the counts are 0, -1 and -2147483648. The 9 behind them must survive: a
// reader that took 0xFFFFFFFF as a large unsigned count would have consumed it as a pid. The
// handler is still called, with an empty list.
TEST(app_messages, reload_server_reads_counts_of_zero_or_below_as_an_empty_list) {
  struct case_t {
    std::string count;
  } cases[] = {{Bytes({0, 0, 0, 0})}, {Bytes({0xFF, 0xFF, 0xFF, 0xFF})}, {Bytes({0x80, 0, 0, 0})}};
  for (const case_t& c : cases) {
    servers_t servers;
    message_link_t link;
    QuDdpUnit request, response;
    link.Bind(request);
    link.FarWrite(c.count + Bytes({0, 0, 0, 9}));
    EXPECT_TRUE(servers.reload.BuildResponse(request, response));
    EXPECT_EQ(std::vector<std::string>{"reload"}, servers.seen.calls);
    EXPECT_EQ(9, request.GetInt32());
  }
}

TEST(app_messages, reload_server_answers_its_handlers_false_and_writes_nothing) {
  servers_t servers;
  servers.reload_answer = false;
  message_link_t link;
  QuDdpUnit request, response;
  link.Bind(request);
  link.FarWrite(Bytes({0, 0, 0, 1, 0, 0, 0, 4}));
  // This false is the handler's own answer and not a failed read, as the recorded "reload 4"
  // shows.
  EXPECT_FALSE(servers.reload.BuildResponse(request, response));
  EXPECT_EQ(std::vector<std::string>{"reload 4"}, servers.seen.calls);
  EXPECT_TRUE(response.GetData().empty());
}

TEST(app_messages, hostile_lengths_and_counts_fail_the_read_without_calling_the_handler) {
  struct case_t {
    const char* name;
    uint32_t id;
    std::string request;
  } cases[] = {
      {"reload cut short", 0x2008, Bytes({0, 0, 0, 3, 0, 0, 0, 1})},
      {"start name length 7FFFFFFF", 0x2009, Bytes({0x7F, 0xFF, 0xFF, 0xFF, 'a'})},
      {"start user length FFFFFFFF", 0x2009, Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"stop name length FFFFFFFF", 0x200A, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {"stop cut before the pid", 0x200A, Bytes({0, 0, 0, 1, 'a', 0, 0})},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    servers_t servers;
    message_link_t link;
    QuDdpUnit request, response;
    link.Bind(request);
    link.FarWrite(c.request);
    // Ends the stream, so that a read wanting more bytes meets the end at once instead of waiting
    // for the two-second deadline.
    link.FarStopWriting();
    EXPECT_THROW(server_for(servers, c.id).BuildResponse(request, response), QuIpcError);
    EXPECT_TRUE(servers.seen.calls.empty());
    EXPECT_TRUE(response.GetData().empty());
  }
}
