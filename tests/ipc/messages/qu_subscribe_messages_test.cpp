/*
 * Checks the subscribe message from both sides: the client's request bytes, the server's call to
 * its handler with the answer header, and the failures of either. Requests and responses pass
 * through a message_link_t, whose far end the test writes to directly, except in the last test,
 * where a real client and server exchange pushed units. The handler gets one value that is not in
 * the request, the peer's address, which the server takes from the connection.
 */
#include "ipc/messages/qu_subscribe_messages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "ipc/qu_exception.h"
#include "tests/ipc/ipc_log_capture.h"
#include "tests/ipc/messages/message_link.h"

using namespace quelt::velld;
using quelt::base::QuException;
using quelt::ipc::QuDdpUnit;
using quelt::ipc::QuIpcError;

namespace {

// Records each call as "# app component pid peer socket", the descriptor and peer written out.
struct server_t {
  std::vector<std::string> calls;
  bool success = true;
  // Elements 4 and 5 are both strings, peer first and socket second, so swapping them would still
  // compile; the brackets around the socket make such a swap visible in the record. The lambda
  // captures this, so the object must not be moved or copied while in use.
  QuSubscribeServer server{[this](const QuSubscribeServer::Handler::argument_type in) {
    calls.push_back(std::to_string(in.get<0>()) + " " + std::to_string(in.get<1>()) + " " + in.get<2>() + " " +
                    std::to_string(in.get<3>()) + " " + in.get<4>() + " [" + in.get<5>() + "]");
    return success;
  }};
};

// Descriptor and peer address are known only at run time and are read from the request's
// connection, which must therefore still be bound.
std::string Call(const QuDdpUnit& request, const std::string& rest_before_peer, const std::string& socket) {
  return std::to_string(request.GetConnection()->GetHandle()) + " " + rest_before_peer + " " +
         request.GetRemoteAddressAsString() + " [" + socket + "]";
}

}  // namespace

TEST(subscribe_messages, client_writes_exact_request_bytes) {
  struct case_t {
    const char* name;
    // Only 0 is replaced by getpid(). A pid of -1 is written unchanged, as four bytes of FF.
    int pid;
    std::string socket;
    std::string request;
  } cases[] = {
      {"given pid", 12, "local:/tmp/n.sock", Int(5) + Str("comp") + Int(12) + Str("local:/tmp/n.sock")},
      {"pid 0 is the caller's", 0, "x", Int(5) + Str("comp") + Int(getpid()) + Str("x")},
      {"empty socket address", -1, "", Int(5) + Str("comp") + Int(-1) + Str("")},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    QuSubscribeClient client(5, "comp", c.socket, c.pid);
    QuDdpUnit unit;
    EXPECT_TRUE(client.BuildRequest(unit));
    EXPECT_EQ(c.request, unit.GetData());
    EXPECT_EQ(0x2010u, client.GetId());
    EXPECT_TRUE(client.IsComplete());
  }
}

TEST(subscribe_messages, server_passes_the_peer_before_the_socket_and_answers_the_header) {
  struct case_t {
    const char* name;
    bool success;
    std::string request;
    // The handler sees unsigned ids: -1 on the wire is recorded as 4294967295 and -2 as
    // 4294967294, with two spaces between them where the empty component stands.
    std::string call_before_peer;
    std::string socket;
    std::string response;
  } cases[] = {
      {"accepted", true, Int(5) + Str("comp") + Int(12) + Str("local:/n"), "5 comp 12", "local:/n", Int(2) + Int(1)},
      {"refused", false, Int(-1) + Str("") + Int(-2) + Str(""), "4294967295  4294967294", "", Int(2) + Int(2)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    server_t server;
    server.success = c.success;
    message_link_t link;
    QuDdpUnit request, response;
    link.Bind(request);
    // The marker is not part of the request. It must still be unread after BuildResponse, which
    // shows that the server took exactly its own fields.
    link.FarWrite(c.request + Int(0x5A5A5A5A));
    EXPECT_TRUE(server.server.BuildResponse(request, response));
    // The answer is the header alone: type 2, then code 1 when the handler returned true or 2 when
    // it returned false.
    EXPECT_EQ(c.response, response.GetData());
    ASSERT_EQ(1u, server.calls.size());
    EXPECT_EQ(Call(request, c.call_before_peer, c.socket), server.calls[0]);
    EXPECT_EQ(0x5A5A5A5A, request.GetInt32()) << "read past the request";
  }
}

TEST(subscribe_messages, server_failures_are_logged_and_push_nothing) {
  struct case_t {
    const char* name;
    bool empty_handler;
    std::string request;
    // True where the failure comes from the handler, after the last field. False where it comes
    // from the socket address: one case announces 9 bytes and sends 3, the other announces
    // 2147483647 and sends none.
    bool whole_request_read;
  } cases[] = {
      {"empty handler after the whole request", true, Int(5) + Str("c") + Int(1) + Str("s"), true},
      {"request cut in the socket address", false, Int(5) + Str("c") + Int(1) + Int(9) + "abc", false},
      {"socket address length 7FFFFFFF", false, Int(5) + Str("c") + Int(1) + Bytes({0x7F, 0xFF, 0xFF, 0xFF}),
       false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ipc_log_capture_t log;
    server_t recorder;
    QuSubscribeServer empty{QuSubscribeServer::Handler()};
    // The malformed requests go to the recording server, so that a handler call made on partial
    // data would show up in recorder.calls.
    QuSubscribeServer& server = c.empty_handler ? empty : recorder.server;
    message_link_t link;
    QuDdpUnit request, response;
    link.Bind(request);
    link.FarWrite(c.request + (c.whole_request_read ? Int(0x5A5A5A5A) : std::string()));
    // Without the end of the stream, the read for the missing bytes would have nothing to end it.
    if (!c.whole_request_read) link.FarStopWriting();
    try {
      server.BuildResponse(request, response);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& error) {
      // What the caller catches and what the log holds must be the same text.
      EXPECT_TRUE(log.has("ERROR in build response to client: " + std::string(error.what()))) << error.what();
    }
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_TRUE(response.GetData().empty());
    if (c.whole_request_read) {
      // Reading the marker proves that the empty handler was met only after the whole request had
      // left the stream.
      EXPECT_EQ(0x5A5A5A5A, request.GetInt32());
    }
  }
}

TEST(subscribe_messages, client_tests_the_header) {
  struct case_t {
    const char* name;
    std::string response;
    std::string error;
    // A new client holds 0 until a code is read. Type 3 fails before that point and leaves 0,
    // while code 2 is stored first and then refused.
    int code;
  } cases[] = {
      {"success", Int(2) + Int(1), "", 1},
      {"type 3, code unread", Int(3) + Int(1), "SubscribeClient::invalid response type ->3", 0},
      {"code 2", Int(2) + Int(2), "SubscribeClient::ParseResponse - invalid response code", 2},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ipc_log_capture_t log;
    message_link_t link;
    QuDdpUnit response;
    link.Bind(response);
    link.FarWrite(c.response);
    QuSubscribeClient client(1, "c", "s", 1);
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

TEST(subscribe_messages, client_against_its_server_over_a_socket) {
  // The handler's answer travels the whole way: true gives code 1 and a successful parse, false
  // gives code 2 and an exception on the client's side.
  for (bool success : {true, false}) {
    SCOPED_TRACE(success);
    server_t server;
    server.success = success;
    QuSubscribeClient client(3, "comp", "inet:9@127.0.0.1", 44);
    ASSERT_EQ(client.GetId(), server.server.GetId());
    message_link_t link;
    QuDdpUnit request, request_in, response_out, response;
    link.Bind(request);
    link.Bind(response);
    link.BindFar(request_in);
    link.BindFar(response_out);
    ASSERT_TRUE(client.BuildRequest(request));
    // The request is sent completely before the server reads it, and the response likewise, so a
    // single thread is enough.
    ASSERT_TRUE(request.Push());
    ASSERT_TRUE(server.server.BuildResponse(request_in, response_out));
    ASSERT_TRUE(response_out.Push());
    if (success) {
      EXPECT_TRUE(client.ParseResponse(response));
    } else {
      ipc_log_capture_t log;
      // Only the type is checked here; the exact error texts are compared in
      // client_tests_the_header.
      EXPECT_THROW(client.ParseResponse(response), QuException);
    }
    EXPECT_EQ(success ? 1 : 2, client.GetResponseCode());
    ASSERT_EQ(1u, server.calls.size());
    // The peer is the one seen from request_in, the server's end, and that unit is still alive
    // here, so the full record can be compared.
    EXPECT_EQ(Call(request_in, "3 comp 44", "inet:9@127.0.0.1"), server.calls[0]);
  }
}
