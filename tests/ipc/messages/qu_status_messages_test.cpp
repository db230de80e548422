/*
 * Checks the agent status and iam messages from both sides: the bytes a client builds, the bytes a
 * server answers, and what happens to state and log when input is bad. Server tests write a
 * request into the far end of a message_link_t, let BuildResponse read it through the bound unit
 * and compare the buffered response. Client tests feed ParseResponse in the same way. The last
 * test joins clients and servers over a link, with Push carrying the bytes between them.
 */
#include "ipc/messages/qu_status_messages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "ipc/qu_exception.h"
#include "tests/ipc/ipc_log_capture.h"
#include "tests/ipc/messages/message_link.h"

using namespace quelt::velld;
using quelt::base::QuException;
using quelt::ipc::QuDdpUnit;

namespace {

// The lambdas capture this, so an object has to stay where it was built: the handlers of a copy
// would still record into the first one. The status handler answers the fixed pair 3 and 6, while
// success is what the iam handler returns and can be changed after construction.
struct servers_t {
  std::vector<std::string> calls;
  bool success = true;
  QuAgentStatusServer status{[this] {
    calls.push_back("status");
    return boost::tuples::make_tuple(3u, 6u);
  }};
  // Records "# app component pid [user] [command line]", the descriptor written out.
  QuIAmServer iam{[this](const QuIAmServer::Handler::argument_type in) {
    calls.push_back(std::to_string(in.get<0>()) + " " + std::to_string(in.get<1>()) + " " + in.get<2>() + " " +
                    std::to_string(in.get<3>()) + " [" + in.get<4>() + "] [" + in.get<5>() + "]");
    return success;
  }};
};

// The descriptor number differs from run to run, so it is taken from the request's own connection
// and put in front of the fixed rest.
std::string Call(const QuDdpUnit& request, const std::string& rest) {
  return std::to_string(request.GetConnection()->GetHandle()) + " " + rest;
}

}  // namespace

TEST(status_messages, clients_write_exact_request_bytes) {
  QuDdpUnit status_unit;
  QuAgentStatusClient status;
  EXPECT_TRUE(status.BuildRequest(status_unit));
  EXPECT_EQ("", status_unit.GetData()) << "the id alone is the status request";
  // The id is held by the message and is not among the built bytes, so it needs a check of its
  // own.
  EXPECT_EQ(0x2011u, status.GetId());
  struct case_t {
    const char* name;
    // 0 makes the client write getpid() in its place; 12 goes out as given.
    int pid;
    std::string user;
    std::string command_line;
    std::string request;
  } cases[] = {
      {"given pid", 12, "root", "esd -d", Int(5) + Str("comp") + Int(12) + Str("root") + Str("esd -d")},
      {"pid 0 is the caller's, empty texts", 0, "", "", Int(5) + Str("comp") + Int(getpid()) + Str("") + Str("")},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    QuIAmClient client(5, "comp", c.user, c.command_line, c.pid);
    // No connection is bound here: BuildRequest only fills the unit's buffer, which GetData then
    // shows.
    QuDdpUnit unit;
    EXPECT_TRUE(client.BuildRequest(unit));
    EXPECT_EQ(c.request, unit.GetData());
    EXPECT_EQ(0x2012u, client.GetId());
  }
}

TEST(status_messages, status_server_reads_nothing_of_the_request) {
  servers_t servers;
  message_link_t link;
  QuDdpUnit request, response;
  link.Bind(request);
  link.FarWrite(Int(0x5A5A5A5A));
  EXPECT_TRUE(servers.status.BuildResponse(request, response));
  // Type 2 and code 1 are the success header; the handler's 3 and 6 follow as state and substate.
  EXPECT_EQ(Int(2) + Int(1) + Int(3) + Int(6), response.GetData());
  EXPECT_EQ(std::vector<std::string>{"status"}, servers.calls);
  EXPECT_EQ(0x5A5A5A5A, request.GetInt32()) << "the bytes after the id belong to the next request";
}

TEST(status_messages, iam_server_answers_the_header_for_the_handlers_answer) {
  struct case_t {
    const char* name;
    bool success;
    std::string request;
    // Both ids reach the handler as unsigned 32-bit values: -5 on the wire becomes 4294967296 - 5
    // = 4294967291, and -1 becomes 4294967295. The empty component between them leaves two spaces
    // in a row.
    std::string call;
    std::string response;
  } cases[] = {
      {"accepted", true, Int(5) + Str("comp") + Int(12) + Str("root") + Str("esd -d"), "5 comp 12 [root] [esd -d]",
       Int(2) + Int(1)},
      {"refused, ids unsigned", false, Int(-5) + Str("") + Int(-1) + Str("") + Str(""), "4294967291  4294967295 [] []",
       Int(2) + Int(2)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    servers_t servers;
    servers.success = c.success;
    message_link_t link;
    QuDdpUnit request, response;
    link.Bind(request);
    link.FarWrite(c.request + Int(0x5A5A5A5A));
    // A refusal by the handler is still a built response, so the call returns true either way;
    // only the code differs, 1 for accepted and 2 for refused.
    EXPECT_TRUE(servers.iam.BuildResponse(request, response));
    EXPECT_EQ(c.response, response.GetData());
    // Comparing the whole vector also proves that the handler ran exactly once.
    EXPECT_EQ(std::vector<std::string>{Call(request, c.call)}, servers.calls);
    EXPECT_EQ(0x5A5A5A5A, request.GetInt32()) << "read past the request";
  }
}

TEST(status_messages, server_failures_are_logged_and_push_nothing) {
  struct case_t {
    const char* name;
    bool status;
    bool empty_handler;
    std::string request;
    // Chooses how the request ends. True puts a marker behind it, to be read back afterwards;
    // false stops the far end's writing, so that a read for missing bytes ends instead of waiting
    // for more.
    bool whole_request_read;
  } cases[] = {
      {"status, empty handler", true, true, "", true},
      {"iam, empty handler after the whole request", false, true, Int(5) + Str("c") + Int(1) + Str("u") + Str("l"),
       true},
      {"iam cut in the command line", false, false, Int(5) + Str("c") + Int(1) + Str("u") + Int(4) + "ab", false},
      {"iam user length FFFFFFFF", false, false, Int(5) + Str("c") + Int(1) + Int(-1), false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ipc_log_capture_t log;
    servers_t recorder;
    QuAgentStatusServer empty_status{QuAgentStatusServer::Handler()};
    QuIAmServer empty_iam{QuIAmServer::Handler()};
    // The casts give the branches one common type, so the reference binds to the chosen server
    // itself. The recorder's iam server is used for the malformed requests, where its handler must
    // not be reached.
    quelt::ipc::QuServerProtocol& server =
        c.status ? static_cast<quelt::ipc::QuServerProtocol&>(empty_status)
                 : (c.empty_handler ? static_cast<quelt::ipc::QuServerProtocol&>(empty_iam) : recorder.iam);
    message_link_t link;
    QuDdpUnit request, response;
    link.Bind(request);
    link.FarWrite(c.request + (c.whole_request_read ? Int(0x5A5A5A5A) : std::string()));
    if (!c.whole_request_read) link.FarStopWriting();
    try {
      server.BuildResponse(request, response);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& error) {
      // The log entry has to carry the same text as the exception, whatever kind of failure raised
      // it.
      EXPECT_TRUE(log.has("ERROR in build response to client: " + std::string(error.what()))) << error.what();
    }
    EXPECT_TRUE(recorder.calls.empty());
    // A failure must leave no half-built answer behind, not even the header.
    EXPECT_TRUE(response.GetData().empty());
    if (c.whole_request_read) {
      // The marker being next shows that the iam request was read to its end before the empty
      // handler made the call fail, so the stream stays in step for a following request.
      EXPECT_EQ(0x5A5A5A5A, request.GetInt32());
    }
  }
}

TEST(status_messages, status_client_keeps_its_pair_when_a_response_fails) {
  struct case_t {
    const char* name;
    std::string response;
    bool fails;
    std::string error;  // empty: any read failure
    // Expected after the second response. A wrong type fails before the code is read, so the 1 of
    // the first response stays; a code of 2 is stored even though the call then fails.
    int code;
    unsigned int state;
    unsigned int substate;
  } cases[] = {
      {"type 7, code unread", Int(7) + Int(1), true, "AgentStatusClient::invalid response type ->7", 1, 3, 6},
      {"code 2", Int(2) + Int(2) + Int(9) + Int(9), true, "AgentStatusClient::ParseResponse - invalid response code",
       2, 3, 6},
      {"cut after the state", Int(2) + Int(1) + Int(9), true, "", 1, 3, 6},
      {"top values", Int(2) + Int(1) + Int(-1) + Int(0), false, "", 1, 0xFFFFFFFFu, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ipc_log_capture_t log;
    message_link_t link;
    QuDdpUnit response;
    link.Bind(response);
    // Both responses are written at once, so the first parse must also stop exactly at its own
    // end. In the cut case the new state 9 arrives without a substate, and the pair must stay 3
    // and 6 rather than become 9 and 6.
    link.FarWrite(Int(2) + Int(1) + Int(3) + Int(6) + c.response);
    link.FarStopWriting();
    QuAgentStatusClient client;
    // This good response sets the values 1, 3 and 6 that a failing one must not disturb; without
    // them the later checks would mean nothing.
    ASSERT_TRUE(client.ParseResponse(response));
    if (!c.fails) {
      EXPECT_TRUE(client.ParseResponse(response));
    } else {
      try {
        client.ParseResponse(response);
        ADD_FAILURE() << "no failure";
      } catch (const std::exception& error) {
        if (!c.error.empty()) {
          EXPECT_EQ(c.error, error.what());
        }
        EXPECT_TRUE(log.has("ERROR in parse client response: " + std::string(error.what())));
      }
    }
    EXPECT_EQ(c.code, client.GetResponseCode());
    EXPECT_EQ(c.state, client.GetState());
    EXPECT_EQ(c.substate, client.GetSubstate());
  }
}

TEST(status_messages, iam_client_tests_the_header) {
  struct case_t {
    std::string response;
    std::string error;
    // The client is new in each case, so 0 is the code before any response has been parsed: type 3
    // is refused with the code unread.
    int code;
  } cases[] = {
      {Int(2) + Int(1), "", 1},
      {Int(3) + Int(1), "IAmClient::invalid response type ->3", 0},
      {Int(2) + Int(2), "IAmClient::ParseResponse - invalid response code", 2},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.error);
    ipc_log_capture_t log;
    message_link_t link;
    QuDdpUnit response;
    link.Bind(response);
    link.FarWrite(c.response);
    QuIAmClient client(1, "c", "u", "l", 1);
    if (c.error.empty()) {
      EXPECT_TRUE(client.ParseResponse(response));
    } else {
      try {
        client.ParseResponse(response);
        ADD_FAILURE() << "no failure";
      } catch (const QuException& error) {
        EXPECT_EQ(c.error, error.what());
      }
      EXPECT_TRUE(log.has("ERROR in parse client response: " + c.error));
    }
    EXPECT_EQ(c.code, client.GetResponseCode());
  }
}

TEST(status_messages, each_client_against_its_server_over_a_socket) {
  servers_t servers;
  servers.success = false;
  QuAgentStatusClient status;
  QuIAmClient iam(3, "comp", "root", "esd", 44);
  struct case_t {
    const char* name;
    // References, so that parsing changes the objects declared above and their results can be
    // checked after the loop.
    quelt::ipc::QuClientProtocol& client;
    quelt::ipc::QuServerProtocol& server;
    std::string error;
  } cases[] = {
      {"status", status, servers.status, ""},
      {"iam refused", iam, servers.iam, "IAmClient::ParseResponse - invalid response code"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // BuildRequest does not write the id and no dispatcher stands between the two here, so
    // matching ids are compared directly.
    ASSERT_EQ(c.client.GetId(), c.server.GetId());
    message_link_t link;
    QuDdpUnit request, request_in, response_out, response;
    link.Bind(request);
    link.Bind(response);
    link.BindFar(request_in);
    link.BindFar(response_out);
    ASSERT_TRUE(c.client.BuildRequest(request));
    // Each side pushes its whole message before the other starts to read, which lets one thread
    // play both parts.
    ASSERT_TRUE(request.Push());
    ASSERT_TRUE(c.server.BuildResponse(request_in, response_out));
    ASSERT_TRUE(response_out.Push());
    if (c.error.empty()) {
      EXPECT_TRUE(c.client.ParseResponse(response));
    } else {
      ipc_log_capture_t log;
      try {
        c.client.ParseResponse(response);
        ADD_FAILURE() << "no failure";
      } catch (const QuException& error) {
        EXPECT_EQ(c.error, error.what());
      }
    }
  }
  EXPECT_EQ(3u, status.GetState());
  EXPECT_EQ(6u, status.GetSubstate());
  EXPECT_EQ(2, iam.GetResponseCode());
  ASSERT_EQ(2u, servers.calls.size());
  EXPECT_EQ("status", servers.calls[0]);
  // The request's unit is gone by now and its descriptor with it, so only the text after that
  // number is compared. The leading space keeps 3 from matching the end of a longer number.
  EXPECT_NE(std::string::npos, servers.calls[1].find(" 3 comp 44 [root] [esd]"));
}
