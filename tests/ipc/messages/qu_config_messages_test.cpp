/*
 * Checks the configuration and configuration-store messages at three levels: the exact bytes each
 * side writes, the reaction to raw bytes from a peer, and a full exchange between client and
 * server over a socket pair. The servers in servers_t note each call as text and answer with the
 * success flag and values that the test set beforehand. Failures are checked twice, by the
 * exception and by the line in the "ipc" log, so most failure tests create a log capture before
 * the code under test runs.
 */
#include "ipc/messages/qu_config_messages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "ipc/qu_exception.h"
#include "tests/ipc/ipc_log_capture.h"
#include "tests/ipc/messages/message_link.h"

using namespace quelt::velld;
using quelt::base::QuException;
using quelt::ipc::QuDdpUnit;

namespace {

// A sorted map: it fixes the order of the pairs in the expected bytes and texts, and holds one
// value for a repeated key.
typedef std::map<std::string, std::string> values_t;

// Handlers that record what they were given ("@" stands for the peer address, "#" for the descriptor) and answer
// what the test set.
struct servers_t {
  std::vector<std::string> calls;
  bool success = true;
  // Goes out with a refusal too, since the configuration handler returns it whatever success says;
  // the store handler answers with success alone.
  values_t values;
  // Both handlers are declared before the servers built from them, as members are initialised in
  // declaration order. They read success and values at the time of the call, so a test may set
  // these after construction.
  QuConfigServer::Handler config_handler = [this](const QuConfigServer::Handler::argument_type in) {
    calls.push_back("config " + std::to_string(in.get<0>()) + " " + std::to_string(in.get<1>()) + " " +
                    in.get<2>() + " " + std::to_string(in.get<3>()) + " " + (in.get<4>() ? "diff" : "whole") + " " +
                    in.get<5>());
    return boost::tuples::make_tuple(success, values);
  };
  QuConfigStoreServer::Handler store_handler = [this](const QuConfigStoreServer::Handler::argument_type in) {
    std::string text = "store " + std::to_string(in.get<0>()) + " " + std::to_string(in.get<1>()) + " " +
                       in.get<2>() + " " + std::to_string(in.get<3>()) + " " + in.get<4>();
    for (const auto& value : in.get<5>()) text += " " + value.first + "=" + value.second;
    calls.push_back(text);
    return success;
  };
  QuConfigServer config{config_handler};
  QuConfigStoreServer store{store_handler};
};

// Fills in what is known only once the socket exists. "# 5 comp 300 whole @" on descriptor 9, for
// example, becomes "9 5 comp 300 whole /peer.sock" if the address prints as its path.
std::string expand(std::string text, const QuDdpUnit& request) {
  const size_t fd = text.find('#');
  if (fd != std::string::npos) text.replace(fd, 1, std::to_string(request.GetConnection()->GetHandle()));
  const size_t peer = text.find('@');
  if (peer != std::string::npos) text.replace(peer, 1, request.GetRemoteAddressAsString());
  return text;
}

}  // namespace

// Each build function returns the bytes collected by an unbound unit, so no socket is involved.
// The expected strings are put together with Int and Str from message_link.h and not with the unit
// under test, which keeps an encoding error from cancelling itself out.
TEST(config_messages, clients_write_exact_request_bytes) {
  struct case_t {
    const char* name;
    std::function<std::string()> build;
    std::string request;
  } cases[] = {
      {"whole configuration is type 1",
       [] {
         QuDdpUnit unit;
         QuConfigClient client(0x0103, "comp", 42, false);
         EXPECT_TRUE(client.BuildRequest(unit));
         EXPECT_EQ(0x2003u, client.GetId());
         return unit.GetData();
       },
       Int(1) + Int(0x0103) + Str("comp") + Int(42)},
      {"a difference is type 3",
       [] {
         QuDdpUnit unit;
         // Covers the edges of the fields: -1 is written as four 0xFF bytes, and an empty
         // component is still sent, as a length of 0.
         QuConfigClient client(-1, "", 0, true);
         EXPECT_TRUE(client.BuildRequest(unit));
         return unit.GetData();
       },
       Int(3) + Int(-1) + Str("") + Int(0)},
      {"store sends keys in ascending order",
       [] {
         QuDdpUnit unit;
         // Given as b, a but expected as a, b, because the map has sorted the pairs before the
         // client sees them. The count 2 precedes them.
         QuConfigStoreClient client(7, "c", 9, values_t{{"b", "2"}, {"a", "1"}});
         EXPECT_TRUE(client.BuildRequest(unit));
         EXPECT_EQ(0x200Eu, client.GetId());
         return unit.GetData();
       },
       Int(7) + Str("c") + Int(9) + Int(2) + Str("a") + Str("1") + Str("b") + Str("2")},
      {"store without values",
       [] {
         QuDdpUnit unit;
         QuConfigStoreClient client(7, "c", 9);
         EXPECT_TRUE(client.BuildRequest(unit));
         return unit.GetData();
       },
       Int(7) + Str("c") + Int(9) + Int(0)},
      {"store with pid 0 sends the caller's pid",
       [] {
         QuDdpUnit unit;
         // A pid of 0 does not go out as 0 but is replaced by the pid of the calling process, so
         // the expected bytes use getpid().
         QuConfigStoreClient client(7, "c", 0);
         EXPECT_TRUE(client.BuildRequest(unit));
         return unit.GetData();
       },
       Int(7) + Str("c") + Int(getpid()) + Int(0)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.request, c.build());
  }
}

// A response starts with type 2 and then a code, 1 for success or 2 for refusal. The configuration
// server adds a count and the pairs in either case, while the store server stops after the code.
// Ids that were written as -2 and -1 reach the handler as 4294967294 and 4294967295. With the
// pairs k=1, j= and k=2 the store handler sees "j= k=2".
TEST(config_messages, servers_answer_exact_response_bytes) {
  struct case_t {
    const char* name;
    bool store;
    bool success;
    values_t values;
    std::string request;
    std::string call;
    std::string response;
  } cases[] = {
      {"config whole", false, true, {{"b", "2"}, {"a", ""}}, Int(1) + Int(5) + Str("comp") + Int(300),
       "config # 5 comp 300 whole @", Int(2) + Int(1) + Int(2) + Str("a") + Str("") + Str("b") + Str("2")},
      {"config diff, ids as unsigned", false, true, {}, Int(3) + Int(-2) + Str("x") + Int(-1),
       "config # 4294967294 x 4294967295 diff @", Int(2) + Int(1) + Int(0)},
      {"config refused still sends its values", false, false, {{"a", "1"}}, Int(1) + Int(4) + Str("c") + Int(1),
       "config # 4 c 1 whole @", Int(2) + Int(2) + Int(1) + Str("a") + Str("1")},
      {"store with no pair", true, true, {}, Int(8) + Str("c") + Int(2) + Int(0), "store # 8 c 2 @",
       Int(2) + Int(1)},
      {"store repeated key keeps the later value", true, true, {},
       Int(8) + Str("c") + Int(2) + Int(3) + Str("k") + Str("1") + Str("j") + Str("") + Str("k") + Str("2"),
       "store # 8 c 2 @ j= k=2", Int(2) + Int(1)},
      {"store refused", true, false, {}, Int(8) + Str("c") + Int(2) + Int(0), "store # 8 c 2 @", Int(2) + Int(2)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    servers_t servers;
    servers.success = c.success;
    servers.values = c.values;
    message_link_t link;
    QuDdpUnit request, response;
    link.Bind(request);
    link.FarWrite(c.request + Int(0x5A5A5A5A));
    // The two branches have different types, so one is cast to the base class; the other then
    // converts to it and the expression yields a reference, not a copy.
    quelt::ipc::QuServerProtocol& server =
        c.store ? static_cast<quelt::ipc::QuServerProtocol&>(servers.store) : servers.config;
    EXPECT_TRUE(server.BuildResponse(request, response));
    EXPECT_EQ(c.response, response.GetData());
    ASSERT_EQ(1u, servers.calls.size());
    // Expanded only now, through the same request unit, so that descriptor and address are those
    // of the connection the server was given.
    EXPECT_EQ(expand(c.call, request), servers.calls[0]);
    // The integer behind the request is still there, so the server has consumed the request and
    // nothing after it.
    EXPECT_EQ(0x5A5A5A5A, request.GetInt32());
  }
}

TEST(config_messages, config_server_refuses_other_request_types_and_reads_no_further) {
  // 1 and 3 are the accepted request types. 2 is the type of a response, and 0, 4 and -1 lie
  // around the valid values; -1 also shows that the type is printed as a signed number.
  for (int32_t type : {2, 0, 4, -1}) {
    SCOPED_TRACE(type);
    ipc_log_capture_t log;
    servers_t servers;
    message_link_t link;
    QuDdpUnit request, response;
    link.Bind(request);
    link.FarWrite(Int(type) + Int(0x5A5A5A5A));
    const std::string text = "ConfigServer::invalid request type ->" + std::to_string(type);
    try {
      servers.config.BuildResponse(request, response);
      ADD_FAILURE() << "no failure";
    } catch (const QuException& error) {
      EXPECT_EQ(text, error.what());
    }
    EXPECT_TRUE(log.has("ERROR in build response to client: " + text));
    EXPECT_TRUE(servers.calls.empty());
    EXPECT_TRUE(response.GetData().empty());
    // Getting the sentinel as the very next integer proves that the type was the one field read
    // before the refusal.
    EXPECT_EQ(0x5A5A5A5A, request.GetInt32());
  }
}

// An unset handler is noticed when it is called, not when the server is built. By then the request
// has been consumed, but no response byte has been written.
TEST(config_messages, servers_with_an_empty_handler_read_the_request_then_fail) {
  struct case_t {
    const char* name;
    bool store;
    std::string request;
  } cases[] = {
      {"config", false, Int(1) + Int(5) + Str("comp") + Int(300)},
      {"store", true, Int(8) + Str("c") + Int(2) + Int(1) + Str("k") + Str("v")},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ipc_log_capture_t log;
    // Braces are needed here: with parentheses the line would declare a function instead of a
    // server.
    QuConfigServer config{QuConfigServer::Handler()};
    QuConfigStoreServer store{QuConfigStoreServer::Handler()};
    message_link_t link;
    QuDdpUnit request, response;
    link.Bind(request);
    link.FarWrite(c.request + Int(0x5A5A5A5A));
    quelt::ipc::QuServerProtocol& server = c.store ? static_cast<quelt::ipc::QuServerProtocol&>(store) : config;
    // The exception of the empty function reaches the caller unchanged, after its text has been
    // logged.
    EXPECT_THROW(server.BuildResponse(request, response), boost::bad_function_call);
    EXPECT_TRUE(log.has("ERROR in build response to client: call to empty boost::function"));
    EXPECT_TRUE(response.GetData().empty());
    EXPECT_EQ(0x5A5A5A5A, request.GetInt32());
  }
}

// The client reads type, code and, for a configuration, the pairs, and gives up at the first field
// that does not fit. A wrong type leaves the response code at 0 because the code was not reached;
// a refusal stores 2 before it raises.
TEST(config_messages, clients_test_the_header_and_stop_at_a_failure_code) {
  struct case_t {
    const char* name;
    bool store;
    std::string response;
    std::string error;  // empty: success
    int code;
    values_t values;
    // Set where response fields remain behind the one that caused the failure. False means that
    // the position is not checked, not that everything was read.
    bool rest_unread;
  } cases[] = {
      {"config type 7", false, Int(7) + Int(1) + Int(0), "ConfigClient::invalid response type ->7", 0, {}, true},
      {"config code 2 stops the reading", false, Int(2) + Int(2) + Int(1) + Str("a") + Str("1"),
       "ConfigClient::ParseResponse - invalid response code", 2, {}, true},
      {"config negative type", false, Int(-3), "ConfigClient::invalid response type ->-3", 0, {}, false},
      {"config values", false, Int(2) + Int(1) + Int(3) + Str("a") + Str("1") + Str("b") + Str("") + Str("a") +
       Str("2"), "", 1, {{"a", "2"}, {"b", ""}}, false},
      {"store type 3", true, Int(3) + Int(1), "ConfigStoreClient::invalid response type ->3", 0, {}, true},
      {"store code 2", true, Int(2) + Int(2), "ConfigStoreClient::ParseResponse - invalid response code", 2, {},
       false},
      {"store success", true, Int(2) + Int(1), "", 1, {}, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ipc_log_capture_t log;
    message_link_t link;
    QuDdpUnit response;
    link.Bind(response);
    link.FarWrite(c.response + Int(0x5A5A5A5A));
    QuConfigClient config(1, "c", 1, false);
    QuConfigStoreClient store(1, "c", 1);
    quelt::ipc::QuClientProtocol& client =
        c.store ? static_cast<quelt::ipc::QuClientProtocol&>(store) : config;
    if (c.error.empty()) {
      EXPECT_TRUE(client.ParseResponse(response));
      EXPECT_TRUE(log.lines().empty());
    } else {
      try {
        client.ParseResponse(response);
        ADD_FAILURE() << "no failure";
      } catch (const QuException& error) {
        EXPECT_EQ(c.error, error.what());
      }
      EXPECT_TRUE(log.has("ERROR in parse client response: " + c.error));
    }
    EXPECT_EQ(c.code, c.store ? store.GetResponseCode() : config.GetResponseCode());
    // In the store rows the configuration client takes no part, so its values are expected to be
    // empty there as well.
    EXPECT_EQ(c.values, config.GetValues());
    if (c.rest_unread) {
      // The next integer must be a left-over field. After type 7 it is the code 1, and after the
      // refused configuration it is the count 1; the sentinel here would mean that the client had
      // read on.
      EXPECT_NE(0x5A5A5A5A, response.GetInt32());
    }
  }
}

// Two complete responses wait on the socket and one client parses both. The second adds to the
// values of the first and does not replace them, so a caller wanting a clean set needs a new
// client.
TEST(config_messages, config_client_values_merge_across_exchanges) {
  message_link_t link;
  QuDdpUnit response;
  link.Bind(response);
  link.FarWrite(Int(2) + Int(1) + Int(1) + Str("a") + Str("1") + Int(2) + Int(1) + Int(1) + Str("b") + Str("2"));
  QuConfigClient client(1, "c", 1, false);
  EXPECT_TRUE(client.ParseResponse(response));
  EXPECT_TRUE(client.ParseResponse(response));
  EXPECT_EQ((values_t{{"a", "1"}, {"b", "2"}}), client.GetValues());
}

TEST(config_messages, get_value_logs_and_raises_for_unknown_keys_and_empty_values) {
  message_link_t link;
  QuDdpUnit response;
  link.Bind(response);
  // Key a comes twice, and the later value 2 must win. Key e is present with an empty value, which
  // GetValue treats as an error, though a different one from that for the absent key b.
  link.FarWrite(Int(2) + Int(1) + Int(3) + Str("a") + Str("1") + Str("e") + Str("") + Str("a") + Str("2"));
  QuConfigClient client(1, "c", 1, false);
  ASSERT_TRUE(client.ParseResponse(response));
  struct case_t {
    std::string key;
    std::string value;
    std::string log;
    std::string error;
  } cases[] = {
      {"a", "2", "", ""},
      {"e", "", "ERROR ConfigClient::GetValue(e) - undefined value",
       "ConfigClient::GetValue(e) error - value doesn't defined"},
      {"b", "", "ERROR ConfigClient::GetValue(b) - unknown parameter",
       "ConfigClient::GetValue(b) error - unknown parameter"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.key);
    // Created for each key and after the response was parsed, so the file holds what this one
    // GetValue call logged.
    ipc_log_capture_t log;
    if (c.error.empty()) {
      EXPECT_EQ(c.value, client.GetValue(c.key));
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    try {
      client.GetValue(c.key);
      ADD_FAILURE() << "no failure";
    } catch (const QuException& error) {
      EXPECT_EQ(c.error, error.what());
    }
    // Compares the whole log, so a second line would fail as well. The logged text and the
    // exception text differ on purpose of the check and are listed separately.
    EXPECT_EQ(std::vector<std::string>{c.log}, log.lines());
  }
}

// Runs real clients against real servers, so an encoding that differs between the two sides shows
// up here even if each side passes its own byte test.
TEST(config_messages, each_client_against_its_server_over_a_socket) {
  struct case_t {
    const char* name;
    bool store;
    bool success;
    std::string error;
  } cases[] = {
      {"config accepted", false, true, ""},
      {"config refused", false, false, "ConfigClient::ParseResponse - invalid response code"},
      {"store accepted", true, true, ""},
      {"store refused", true, false, "ConfigStoreClient::ParseResponse - invalid response code"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    servers_t servers;
    servers.success = c.success;
    servers.values = {{"app", "esd"}, {"pid", "12"}};
    QuConfigClient config(3, "comp", 12, true);
    QuConfigStoreClient store(3, "comp", 12, values_t{{"k", "v"}});
    quelt::ipc::QuClientProtocol& client =
        c.store ? static_cast<quelt::ipc::QuClientProtocol&>(store) : config;
    quelt::ipc::QuServerProtocol& server =
        c.store ? static_cast<quelt::ipc::QuServerProtocol&>(servers.store) : servers.config;
    // An exchange carries no id in these bytes, so the equality of the ids is checked separately.
    ASSERT_EQ(client.GetId(), server.GetId());
    message_link_t link;
    // The near end holds the client's two units, the far end the server's two. Each Push must come
    // before the read on the other side, since both sides run in this one thread.
    QuDdpUnit request, request_in, response_out, response;
    link.Bind(request);
    link.Bind(response);
    link.BindFar(request_in);
    link.BindFar(response_out);
    ASSERT_TRUE(client.BuildRequest(request));
    ASSERT_TRUE(request.Push());
    ASSERT_TRUE(server.BuildResponse(request_in, response_out));
    ASSERT_TRUE(response_out.Push());
    if (c.error.empty()) {
      EXPECT_TRUE(client.ParseResponse(response));
    } else {
      // Nothing is asserted on this capture; it sends the expected error line to a temporary file
      // instead of syslog.
      ipc_log_capture_t log;
      try {
        client.ParseResponse(response);
        ADD_FAILURE() << "no failure";
      } catch (const QuException& error) {
        EXPECT_EQ(c.error, error.what());
      }
    }
    ASSERT_EQ(1u, servers.calls.size());
    if (c.store) {
      EXPECT_EQ(expand("store # 3 comp 12 @ k=v", request_in), servers.calls[0]);
      EXPECT_EQ(c.success ? 1 : 2, store.GetResponseCode());
    } else {
      EXPECT_EQ(expand("config # 3 comp 12 diff @", request_in), servers.calls[0]);
      EXPECT_EQ(c.success ? 1 : 2, config.GetResponseCode());
      if (c.success) {
        EXPECT_EQ("esd", config.GetValue("app"));
        EXPECT_EQ("12", config.GetValue("pid"));
      } else {
        // The server did send app and pid along with code 2, but the client stops at the code and
        // takes over none of them.
        EXPECT_TRUE(config.GetValues().empty());
      }
    }
  }
}

// Broken lengths and counts must end in an exception that is also logged, with no handler call and
// no response byte. The first loop covers the servers; the second gives the configuration client
// two counts that are too large.
TEST(config_messages, hostile_lengths_and_counts_fail_the_read_and_are_logged) {
  struct case_t {
    const char* name;
    bool store_server;
    std::string bytes;
  } cases[] = {
      {"store count 7FFFFFFF", true, Int(1) + Str("c") + Int(1) + Bytes({0x7F, 0xFF, 0xFF, 0xFF}) + Str("k")},
      {"store count FFFFFFFF", true, Int(1) + Str("c") + Int(1) + Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {"store count larger than the pairs that follow", true, Int(1) + Str("c") + Int(1) + Int(2) + Str("k")},
      {"store key length 7FFFFFFF", true, Int(1) + Str("c") + Int(1) + Int(1) + Bytes({0x7F, 0xFF, 0xFF, 0xFF})},
      {"config component length FFFFFFFF", false, Int(1) + Int(1) + Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ipc_log_capture_t log;
    servers_t servers;
    message_link_t link;
    QuDdpUnit request, response;
    link.Bind(request);
    link.FarWrite(c.bytes);
    // With the stream ended, a truncated request fails at once: the row with count 2 offers a
    // single key and no value, so the reader runs into the end.
    link.FarStopWriting();
    quelt::ipc::QuServerProtocol& server =
        c.store_server ? static_cast<quelt::ipc::QuServerProtocol&>(servers.store) : servers.config;
    try {
      server.BuildResponse(request, response);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& error) {  // a bound of the unit or of the list, or the end of the bytes
      EXPECT_TRUE(log.has("ERROR in build response to client: " + std::string(error.what())));
    }
    EXPECT_TRUE(servers.calls.empty());
    EXPECT_TRUE(response.GetData().empty());
  }
  // 0xFFFFFFFF has to raise a length error just like 0x7FFFFFFF, so here it counts as a large
  // number and not as -1, unlike the pid count of the reload message.
  for (const std::string& count : {Bytes({0x7F, 0xFF, 0xFF, 0xFF}), Bytes({0xFF, 0xFF, 0xFF, 0xFF})}) {
    SCOPED_TRACE("config client count");
    ipc_log_capture_t log;
    message_link_t link;
    QuDdpUnit response;
    link.Bind(response);
    link.FarWrite(Int(2) + Int(1) + count + Str("a") + Str("1"));
    link.FarStopWriting();
    QuConfigClient client(1, "c", 1, false);
    try {
      client.ParseResponse(response);
      ADD_FAILURE() << "no failure";
    } catch (const std::length_error& error) {
      EXPECT_TRUE(log.has("ERROR in parse client response: " + std::string(error.what())));
    }
  }
}
