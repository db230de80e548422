/*
 * Checks the rights exchange byte by byte on both sides. A request carries app, component, pid, a
 * count and the ids; a response carries type, code, a count and pairs of id and flag, which the
 * client merges into a map. One side is examined alone, against raw bytes written at the far end
 * of a message_link_t or against the data left in a unit, and the last test joins client and
 * server across the two ends. The server's handler is a recorder whose answer the test sets before
 * the call.
 */
#include "ipc/messages/qu_rights_messages.h"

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

// The map's key order is what puts the entries of a response in ascending order, whatever order a
// test lists them in.
typedef std::map<unsigned int, bool> granted_t;

// Records each call as "# app component pid peer: ids", the descriptor and peer written out, and answers what the
// test set.
struct server_t {
  std::vector<std::string> calls;
  bool success = true;
  granted_t granted;
  // The handler reads success and granted through this when it is called, so a test may set them
  // after construction. A copied server_t would carry a handler that still points at the object it
  // was copied from.
  QuRightsServer server{[this](const QuRightsServer::Handler::argument_type in) {
    std::string text = std::to_string(in.get<0>()) + " " + std::to_string(in.get<1>()) + " " + in.get<2>() + " " +
                       std::to_string(in.get<3>()) + " " + in.get<4>() + ":";
    for (unsigned int right : in.get<5>()) text += " " + std::to_string(right);
    calls.push_back(text);
    return boost::tuples::make_tuple(success, granted);
  }};
};

// Builds the expected record from the request's own connection, because descriptor and peer differ
// from run to run. The recorder puts a blank ahead of each id, so ids is passed as " 7 3 7", and
// an empty string leaves the text ending at the colon.
std::string Call(const QuDdpUnit& request, const std::string& before_peer, const std::string& ids) {
  return std::to_string(request.GetConnection()->GetHandle()) + " " + before_peer + " " +
         request.GetRemoteAddressAsString() + ":" + ids;
}

}  // namespace

TEST(rights_messages, client_writes_the_ids_in_their_order_with_repeats) {
  // In the last row pid 0 is replaced by the id of the calling process, and right 0xFFFFFFFF has
  // the same four bytes as Int(-1). The message id is not part of the body that BuildRequest
  // writes.
  struct case_t {
    const char* name;
    std::vector<unsigned int> rights;
    int pid;
    std::string request;
  } cases[] = {
      {"7, 3, 7", {7, 3, 7}, 9, Int(4) + Str("c") + Int(9) + Int(3) + Int(7) + Int(3) + Int(7)},
      {"no ids", {}, 9, Int(4) + Str("c") + Int(9) + Int(0)},
      {"pid 0 is the caller's, top id", {0xFFFFFFFFu}, 0, Int(4) + Str("c") + Int(getpid()) + Int(1) + Int(-1)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    QuRightsClient client(4, "c", c.rights, c.pid);
    QuDdpUnit unit;
    EXPECT_TRUE(client.BuildRequest(unit));
    EXPECT_EQ(c.request, unit.GetData());
    EXPECT_EQ(0x200Fu, client.GetId());
  }
}

// The first row sets {7: false, 3: true} and expects count 2, then 3 1, then 7 0. A refusal
// changes the code from 1 to 2 and leaves the count and entries in place.
TEST(rights_messages, server_passes_ids_unchanged_and_answers_in_ascending_id_order) {
  struct case_t {
    const char* name;
    bool success;
    granted_t granted;
    std::string request;
    // App, component and pid as the handler sees them. The numbers are unsigned there, so Int(-4)
    // is recorded as 4294967292 and Int(-9) as 4294967287; the empty component between them leaves
    // two blanks.
    std::string before_peer;
    std::string ids;
    std::string response;
  } cases[] = {
      {"granted and not", true, {{7, false}, {3, true}}, Int(4) + Str("c") + Int(9) + Int(3) + Int(7) + Int(3) + Int(7),
       "4 c 9", " 7 3 7", Int(2) + Int(1) + Int(2) + Int(3) + Int(1) + Int(7) + Int(0)},
      {"refused still sends its entries", false, {{1, true}}, Int(4) + Str("c") + Int(9) + Int(1) + Int(1), "4 c 9",
       " 1", Int(2) + Int(2) + Int(1) + Int(1) + Int(1)},
      {"count 0, ids and pid unsigned", true, {}, Int(-4) + Str("") + Int(-9) + Int(0), "4294967292  4294967287", "",
       Int(2) + Int(1) + Int(0)},
      {"top id", true, {{0xFFFFFFFFu, true}, {0, false}}, Int(4) + Str("c") + Int(9) + Int(1) + Int(-1), "4 c 9",
       " 4294967295", Int(2) + Int(1) + Int(2) + Int(0) + Int(0) + Int(-1) + Int(1)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    server_t server;
    server.success = c.success;
    server.granted = c.granted;
    message_link_t link;
    QuDdpUnit request, response;
    link.Bind(request);
    // The extra number stands directly behind the request. Reading it back at the end of the loop
    // shows that the server consumed the request exactly, neither less nor more.
    link.FarWrite(c.request + Int(0x5A5A5A5A));
    EXPECT_TRUE(server.server.BuildResponse(request, response));
    EXPECT_EQ(c.response, response.GetData());
    ASSERT_EQ(1u, server.calls.size());
    EXPECT_EQ(Call(request, c.before_peer, c.ids), server.calls[0]);
    EXPECT_EQ(0x5A5A5A5A, request.GetInt32()) << "read past the request";
  }
}

TEST(rights_messages, server_failures_are_logged_and_push_nothing) {
  struct case_t {
    const char* name;
    bool empty_handler;
    std::string request;
    // Also decides how the input ends: if true, a marker follows the request and must still be
    // there afterwards; if false, the far end stops writing, so a read for ids that were announced
    // but not sent fails instead of waiting.
    bool whole_request_read;
  } cases[] = {
      {"empty handler after the whole request", true, Int(4) + Str("c") + Int(9) + Int(2) + Int(1) + Int(2), true},
      {"count larger than the ids that follow", false, Int(4) + Str("c") + Int(9) + Int(3) + Int(1) + Int(2), false},
      {"count 7FFFFFFF", false, Int(4) + Str("c") + Int(9) + Bytes({0x7F, 0xFF, 0xFF, 0xFF}) + Int(1), false},
      {"count FFFFFFFF", false, Int(4) + Str("c") + Int(9) + Int(-1), false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ipc_log_capture_t log;
    server_t recorder;
    // A default-constructed handler holds no function, so the request can be read in full and the
    // failure comes only at the call.
    QuRightsServer empty{QuRightsServer::Handler()};
    QuRightsServer& server = c.empty_handler ? empty : recorder.server;
    message_link_t link;
    QuDdpUnit request, response;
    link.Bind(request);
    link.FarWrite(c.request + (c.whole_request_read ? Int(0x5A5A5A5A) : std::string()));
    if (!c.whole_request_read) link.FarStopWriting();
    try {
      server.BuildResponse(request, response);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& error) {
      // The rows fail for different reasons, so the test takes any standard exception and requires
      // its own text in the log line.
      EXPECT_TRUE(log.has("ERROR in build response to client: " + std::string(error.what()))) << error.what();
    }
    EXPECT_TRUE(recorder.calls.empty());
    // Not even the response type may be left behind, or a later push would send the start of an
    // answer that has no end.
    EXPECT_TRUE(response.GetData().empty());
    if (c.whole_request_read) {
      EXPECT_EQ(0x5A5A5A5A, request.GetInt32());
    }
  }
}

TEST(rights_messages, client_tests_the_header_and_merges_entries) {
  // The client tests type first, then code, then reads entries. Type 3 therefore leaves the code
  // at its initial 0, while code 2 is stored before the exception and its entry for id 3 never
  // reaches the map. With pairs 3 1 and 3 0 the later flag wins, giving {3: false}.
  struct case_t {
    const char* name;
    std::string response;
    std::string error;
    int code;
    granted_t rights;
  } cases[] = {
      {"entries", Int(2) + Int(1) + Int(2) + Int(3) + Int(1) + Int(7) + Int(0), "", 1, {{3, true}, {7, false}}},
      {"an id twice keeps the later flag", Int(2) + Int(1) + Int(2) + Int(3) + Int(1) + Int(3) + Int(0), "", 1,
       {{3, false}}},
      {"count 0", Int(2) + Int(1) + Int(0), "", 1, {}},
      {"type 3, code unread", Int(3) + Int(1), "RightsClient::invalid response type ->3", 0, {}},
      {"code 2 stops the reading", Int(2) + Int(2) + Int(1) + Int(3) + Int(1),
       "RightsClient::ParseResponse - invalid response code", 2, {}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ipc_log_capture_t log;
    message_link_t link;
    QuDdpUnit response;
    link.Bind(response);
    link.FarWrite(c.response);
    QuRightsClient client(1, "c", {3, 7}, 1);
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
    EXPECT_EQ(c.rights, client.GetRights());
  }
}

// Four responses lie back to back in one stream, so each parse must stop exactly at the end of its
// own. Id 4 enters the map although the client asked only for 3: entries are taken as they arrive.
TEST(rights_messages, a_later_response_merges_and_a_failing_one_keeps_the_entries) {
  message_link_t link;
  QuDdpUnit response;
  link.Bind(response);
  // {3: true}, then {4: false}, then a refusal, then no entries.
  link.FarWrite(Int(2) + Int(1) + Int(1) + Int(3) + Int(1) + Int(2) + Int(1) + Int(1) + Int(4) + Int(0) + Int(2) +
                Int(2) + Int(2) + Int(1) + Int(0));
  QuRightsClient client(1, "c", {3}, 1);
  ASSERT_TRUE(client.ParseResponse(response));
  ASSERT_TRUE(client.ParseResponse(response));
  ipc_log_capture_t log;
  // The refusal is just type 2 and code 2. The client reads those two numbers and no count, which
  // leaves the fourth response aligned for the next call.
  EXPECT_THROW(client.ParseResponse(response), QuException);
  EXPECT_EQ((granted_t{{3, true}, {4, false}}), client.GetRights());
  EXPECT_TRUE(client.ParseResponse(response));
  EXPECT_EQ((granted_t{{3, true}, {4, false}}), client.GetRights()) << "count 0 changed the map";
}

// Known means present in a response, not asked for: 5 is in the request but was never answered, so
// it raises just as 0xFFFFFFFF does.
TEST(rights_messages, have_right_answers_known_ids_and_raises_for_unknown_ones) {
  message_link_t link;
  QuDdpUnit response;
  link.Bind(response);
  link.FarWrite(Int(2) + Int(1) + Int(2) + Int(3) + Int(1) + Int(7) + Int(0));
  QuRightsClient client(1, "c", {3, 7, 5}, 1);
  ASSERT_TRUE(client.ParseResponse(response));
  ipc_log_capture_t log;
  EXPECT_TRUE(client.HaveRight(3));
  EXPECT_FALSE(client.HaveRight(7));
  // The log has to be empty here, so the error lines looked for below can come only from the
  // unknown ids.
  EXPECT_TRUE(log.lines().empty());
  for (unsigned int unknown : {5u, 0xFFFFFFFFu}) {
    const std::string text = "RightsClient::HaveRight(" + std::to_string(unknown) + ") - unknown right id";
    try {
      client.HaveRight(unknown);
      ADD_FAILURE() << "no failure for " << unknown;
    } catch (const QuException& error) {
      EXPECT_EQ(text, error.what());
    }
    EXPECT_TRUE(log.has("ERROR " + text));
  }
}

TEST(rights_messages, client_against_its_server_over_a_socket) {
  for (bool success : {true, false}) {
    SCOPED_TRACE(success);
    server_t server;
    server.success = success;
    server.granted = {{3, true}, {7, false}};
    QuRightsClient client(3, "comp", {7, 3, 7}, 44);
    ASSERT_EQ(client.GetId(), server.server.GetId());
    message_link_t link;
    // Each side has one unit to write and one to read. Everything runs on one thread, so each Push
    // must come before the other side reads, or that read would wait for bytes nobody can send.
    QuDdpUnit request, request_in, response_out, response;
    link.Bind(request);
    link.Bind(response);
    link.BindFar(request_in);
    link.BindFar(response_out);
    ASSERT_TRUE(client.BuildRequest(request));
    ASSERT_TRUE(request.Push());
    ASSERT_TRUE(server.server.BuildResponse(request_in, response_out));
    ASSERT_TRUE(response_out.Push());
    if (success) {
      EXPECT_TRUE(client.ParseResponse(response));
      EXPECT_TRUE(client.HaveRight(3));
      EXPECT_FALSE(client.HaveRight(7));
    } else {
      ipc_log_capture_t log;
      EXPECT_THROW(client.ParseResponse(response), QuException);
      // The server did send both entries behind code 2; the client stopped at the code and kept
      // none of them.
      EXPECT_TRUE(client.GetRights().empty());
    }
    ASSERT_EQ(1u, server.calls.size());
    // The server saw its own end of the link, so the descriptor is taken from request_in and not
    // from the client's request.
    EXPECT_EQ(Call(request_in, "3 comp 44", " 7 3 7"), server.calls[0]);
  }
}
