/*
 * Checks the three statistics messages, virstat, extended virstat and globalstat, from the bytes
 * of the request to the single result code that answers it. The servers are fed raw bytes through
 * a message_link_t and call recording handlers from servers_t, which also pick the result. Clients
 * are checked against the same byte strings, then against given result codes, and finally against
 * their servers over a socket. Refused versions, counts and lengths must leave both the call list
 * and the response empty.
 */
#include "ipc/messages/qu_stat_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "ipc/qu_exception.h"
#include "tests/ipc/ipc_log_capture.h"
#include "tests/ipc/messages/message_link.h"

using namespace quelt::velld;
using quelt::base::QuException;
using quelt::ipc::QuDdpUnit;
using quelt::ipc::QuIpcError;
using quelt::ipc::QuServerProtocol;

namespace {

// Handlers that record what they were given ("#" stands for the descriptor) and answer what the test set.
struct servers_t {
  std::vector<std::string> calls;
  // Read by the handlers at the moment of the call, so a test can set it after the servers have
  // been built.
  bool answer = true;
  // Objects are written as "(infection type)" and urls as "<url item item>", each with a blank
  // ahead, so an empty list adds nothing and the order of entries shows in the text.
  QuVirstatServer::Handler virstat_handler = [this](const QuVirstatServer::Handler::argument_type in) {
    std::string text = "virstat " + std::to_string(in.get<0>()) + " " + in.get<1>();
    for (const ObjectInfo& object : in.get<2>()) text += " (" + object.infection + " " + std::to_string(object.type) + ")";
    for (const UrlInfo& url : in.get<3>()) {
      text += " <" + url.url;
      for (const std::string& item : url.items) text += " " + item;
      text += ">";
    }
    calls.push_back(text);
    return answer;
  };
  // Writes the six fields with one blank between them, so an empty detail shows as two blanks, as
  // in "(/f 0  X 2 3)".
  QuVirstatExServer::Handler ex_handler = [this](const QuVirstatExServer::Handler::argument_type in) {
    std::string text = "ex " + std::to_string(in.get<0>());
    for (const ObjectInfoEx& o : in.get<1>()) {
      text += " (" + o.object + " " + std::to_string(o.code) + " " + o.detail + " " + o.infection + " " +
              std::to_string(o.type) + " " + std::to_string(o.treatment) + ")";
    }
    calls.push_back(text);
    return answer;
  };
  QuGlobalstatServer::Handler global_handler = [this](const QuGlobalstatServer::Handler::argument_type in) {
    std::string text = "global " + std::to_string(in.get<0>());
    for (const StatInfo& s : in.get<1>()) text += " " + std::to_string(s.id) + "=" + std::to_string(s.value);
    calls.push_back(text);
    return answer;
  };
  // The servers are built from the handlers above, and members are initialised in declaration
  // order, so the handlers have to stay ahead of them.
  QuVirstatServer virstat{virstat_handler};
  QuVirstatExServer ex{ex_handler};
  QuGlobalstatServer global{global_handler};

  // Whatever is neither 0x2004 nor 0x2013 gets the global server, so a further message needs its
  // own branch here or its cases would run against the wrong class.
  QuServerProtocol& for_id(uint32_t id) {
    if (id == 0x2004) return virstat;
    if (id == 0x2013) return ex;
    return global;
  }
};

// The expected texts are written before a connection exists, so "#" is replaced here by the real
// descriptor. Only the first one is replaced, and a text without it comes back unchanged.
std::string with_fd(std::string text, const QuDdpUnit& request) {
  const size_t at = text.find('#');
  if (at != std::string::npos) text.replace(at, 1, std::to_string(request.GetConnection()->GetHandle()));
  return text;
}

// Version 4, the tag, two objects as infection and type, then two urls, each with its own item
// count; the second has count 0. The client must produce this string and the server must accept
// it, which holds both to one layout.
const std::string kVirstatV4 = Int(4) + Str("tag") + Int(2) + Str("EICAR") + Int(1) + Str("Worm") + Int(3) + Int(2) +
                               Str("http://a/") + Int(2) + Str("x") + Str("y") + Str("http://b/") + Int(0);
// There is no version or tag in this message: the count comes first, then path, code, detail,
// infection, type and treatment. The treatment of -1 shows that the field is signed.
const std::string kVirstatEx = Int(1) + Str("/tmp/f") + Int(2) + Str("d") + Str("EICAR") + Int(1) + Int(-1);

}  // namespace

TEST(stat_messages, clients_write_exact_request_bytes) {
  const std::string tag = "tag";
  const std::vector<ObjectInfo> objects = {{"EICAR", 1}, {"Worm", 3}};
  const std::vector<UrlInfo> urls = {{"http://a/", {"x", "y"}}, {"http://b/", {}}};
  const std::vector<ObjectInfoEx> infected = {{"/tmp/f", 2, "d", "EICAR", 1, -1}};
  // The values cover a negative id and a number whose four bytes all differ, so a swapped byte
  // order could not pass.
  const std::vector<StatInfo> counters = {{1, 10}, {-2, 0x01020304}};
  const std::vector<StatInfo> none;
  QuVirstatClient virstat(tag, objects, urls);
  QuVirstatExClient ex(infected);
  QuGlobalstatClient global(counters);
  // With no counters the request is still sent as a count of 0, not as an empty body.
  QuGlobalstatClient global_empty(none);
  struct case_t {
    const char* name;
    quelt::ipc::QuClientProtocol& client;
    uint32_t id;
    std::string request;
  } cases[] = {
      {"virstat is version 4 with urls", virstat, 0x2004, kVirstatV4},
      {"extended", ex, 0x2013, kVirstatEx},
      {"global", global, 0x2005, Int(2) + Int(1) + Int(10) + Int(-2) + Int(0x01020304)},
      {"global with no counter", global_empty, 0x2005, Int(0)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    QuDdpUnit unit;
    EXPECT_TRUE(c.client.BuildRequest(unit));
    EXPECT_EQ(c.request, unit.GetData());
    EXPECT_EQ(c.id, c.client.GetId());
    EXPECT_TRUE(c.client.IsComplete());
  }
}

TEST(stat_messages, servers_answer_exact_result_codes) {
  // Version 3 ends after the objects, while version 4 goes on with the urls. The log line differs
  // too: version 4 reports the number of urls and version 3 the number of objects. In the first
  // row both lists have two entries, so the wording is what tells the two lines apart.
  struct case_t {
    const char* name;
    uint32_t id;
    // What the handler returns: true is sent as result code 1 and false as 0. BuildResponse itself
    // returns true in both cases.
    bool answer;
    std::string request;
    std::string call;
    std::string response;
    std::string log;
  } cases[] = {
      {"virstat v4", 0x2004, true, kVirstatV4, "virstat # tag (EICAR 1) (Worm 3) <http://a/ x y> <http://b/>", Int(1),
       "DEBUG StatServer: got info about 2 blocked url"},
      {"virstat v3 has no url list", 0x2004, true, Int(3) + Str("t") + Int(2) + Str("A") + Int(1) + Str("B") + Int(2),
       "virstat # t (A 1) (B 2)", Int(1), "DEBUG StatServer: got info about 2 blocked objects"},
      {"virstat not kept sends 0", 0x2004, false, Int(3) + Str("t") + Int(0), "virstat # t", Int(0),
       "DEBUG StatServer: got info about 0 blocked objects"},
      {"extended", 0x2013, true, kVirstatEx, "ex # (/tmp/f 2 d EICAR 1 -1)", Int(1),
       "DEBUG StatServer: got info about 1 blocked objects"},
      {"extended not kept sends 0", 0x2013, false, kVirstatEx, "ex # (/tmp/f 2 d EICAR 1 -1)", Int(0),
       "DEBUG StatServer: got info about 1 blocked objects"},
      {"global true", 0x2005, true, Int(1) + Int(7) + Int(8), "global # 7=8", Int(1),
       "DEBUG QuGlobalstatServer: sending response -> 1"},
      {"global false sends 0", 0x2005, false, Int(0), "global #", Int(0),
       "DEBUG QuGlobalstatServer: sending response -> 0"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ipc_log_capture_t log;
    servers_t servers;
    servers.answer = c.answer;
    message_link_t link;
    QuDdpUnit request, response;
    link.Bind(request);
    // The number appended here must be the next one read at the end of the loop, which proves that
    // the server found the exact end of each request.
    link.FarWrite(c.request + Int(0x5A5A5A5A));
    EXPECT_TRUE(servers.for_id(c.id).BuildResponse(request, response));
    EXPECT_EQ(c.response, response.GetData());
    ASSERT_EQ(1u, servers.calls.size());
    EXPECT_EQ(with_fd(c.call, request), servers.calls[0]);
    EXPECT_TRUE(log.has(c.log));
    EXPECT_EQ(0x5A5A5A5A, request.GetInt32());
  }
}

TEST(stat_messages, virstat_server_refuses_other_versions_and_reads_no_further) {
  // The values lie on both sides of versions 3 and 4, which the servers accept in the test above.
  for (int32_t version : {5, 2, 0, -1}) {
    SCOPED_TRACE(version);
    ipc_log_capture_t log;
    servers_t servers;
    message_link_t link;
    QuDdpUnit request, response;
    link.Bind(request);
    // Only the version is sent, with a marker behind it. A server that went on to the tag would
    // take the marker for a string length, and the last check of the loop would fail.
    link.FarWrite(Int(version) + Int(0x5A5A5A5A));
    const std::string text = "StatServer: got unsupported version(" + std::to_string(version) +
                             ") of stat-proto, supported version -> 4";
    try {
      servers.virstat.BuildResponse(request, response);
      ADD_FAILURE() << "no failure";
    } catch (const QuException& error) {
      EXPECT_EQ(text, error.what());
    }
    EXPECT_TRUE(log.has("WARN " + text));
    EXPECT_TRUE(servers.calls.empty());
    EXPECT_EQ(0x5A5A5A5A, request.GetInt32());
  }
}

// Covers the count at each level, down to the items of one url, where "u" has already been read
// when -5 arrives. The bytes 80 00 00 00 are the lowest 32-bit number, -2147483648, and the
// positive 7FFFFFFF is refused in the same way.
TEST(stat_messages, negative_and_huge_counts_are_refused_before_an_entry_is_read) {
  struct case_t {
    const char* name;
    uint32_t id;
    std::string request;
  } cases[] = {
      {"virstat objects", 0x2004, Int(4) + Str("t") + Int(-1)},
      {"virstat urls", 0x2004, Int(4) + Str("t") + Int(0) + Bytes({0x80, 0, 0, 0})},
      {"virstat url items", 0x2004, Int(4) + Str("t") + Int(0) + Int(1) + Str("u") + Int(-5)},
      {"extended", 0x2013, Int(-1)},
      {"global", 0x2005, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {"virstat objects 7FFFFFFF", 0x2004, Int(4) + Str("t") + Int(0x7FFFFFFF)},
      {"extended 7FFFFFFF", 0x2013, Int(0x7FFFFFFF)},
      {"global 7FFFFFFF", 0x2005, Int(0x7FFFFFFF)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    servers_t servers;
    message_link_t link;
    QuDdpUnit request, response;
    link.Bind(request);
    // The far end stays open and a marker follows the count, so the refusal must come from the
    // count alone; the input does not end here.
    link.FarWrite(c.request + Int(0x5A5A5A5A));
    // The type matters: length_error means the count was rejected, while running out of input
    // raises QuIpcError, as the next test shows.
    EXPECT_THROW(servers.for_id(c.id).BuildResponse(request, response), std::length_error);
    EXPECT_TRUE(servers.calls.empty());
    EXPECT_TRUE(response.GetData().empty());
    EXPECT_EQ(0x5A5A5A5A, request.GetInt32());
  }
}

// Here the input ends before what it announced: two objects with only one present, or three
// counters with nothing but the first id. A string length of 7FFFFFFF also ends in QuIpcError,
// unlike an entry count of that size.
TEST(stat_messages, hostile_counts_and_lengths_fail_the_read_without_calling_the_handler) {
  struct case_t {
    const char* name;
    uint32_t id;
    std::string request;
  } cases[] = {
      {"virstat tag FFFFFFFF", 0x2004, Int(4) + Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {"virstat objects cut short", 0x2004, Int(4) + Str("t") + Int(2) + Str("A") + Int(1)},
      {"extended string length 7FFFFFFF", 0x2013, Int(1) + Int(0x7FFFFFFF)},
      {"global cut short", 0x2005, Int(3) + Int(1)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    servers_t servers;
    message_link_t link;
    QuDdpUnit request, response;
    link.Bind(request);
    link.FarWrite(c.request);
    // Ends the stream, so the server's read fails at once and does not wait for the bytes that
    // were announced.
    link.FarStopWriting();
    EXPECT_THROW(servers.for_id(c.id).BuildResponse(request, response), QuIpcError);
    EXPECT_TRUE(servers.calls.empty());
    EXPECT_TRUE(response.GetData().empty());
  }
}

TEST(stat_messages, clients_read_the_result_code) {
  struct case_t {
    const char* name;
    int kind;  // 0 virstat, 1 extended, 2 global
    int32_t code;
    // What ParseResponse returns. For virstat and extended any nonzero code counts as success, -1
    // included, and 0 is a failure. For global both 0 and 9 parse, and the code becomes the
    // result.
    bool parsed;
    // The global client's result, which stays false in the virstat and extended rows because that
    // client is given no response there. Code 9 becomes true and is logged as 1, since the log
    // shows the flag and not the number received.
    bool result;
    std::string log;
  } cases[] = {
      {"virstat 0 fails", 0, 0, false, false, "DEBUG QuVirstatClient: got result code -> 0"},
      {"virstat 7 succeeds", 0, 7, true, false, "DEBUG QuVirstatClient: got result code -> 7"},
      {"extended 0 fails", 1, 0, false, false, "DEBUG QuVirstatExClient: got result code -> 0"},
      {"extended -1 succeeds", 1, -1, true, false, "DEBUG QuVirstatExClient: got result code -> -1"},
      {"global 0 succeeds with a false result", 2, 0, true, false, "DEBUG QuGlobalstatClient: got result code -> 0"},
      {"global 9 is a true result", 2, 9, true, true, "DEBUG QuGlobalstatClient: got result code -> 1"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ipc_log_capture_t log;
    // Empty inputs are enough because no request is built; they are named variables since the
    // virstat client keeps a reference to its tag.
    const std::string tag;
    const std::vector<ObjectInfo> objects;
    const std::vector<UrlInfo> urls;
    const std::vector<ObjectInfoEx> infected;
    const std::vector<StatInfo> counters;
    QuVirstatClient virstat(tag, objects, urls);
    QuVirstatExClient ex(infected);
    QuGlobalstatClient global(counters);
    EXPECT_FALSE(global.GetResult());
    // The order must match the numbers used for kind, which indexes this array.
    quelt::ipc::QuClientProtocol* clients[] = {&virstat, &ex, &global};
    message_link_t link;
    QuDdpUnit response;
    link.Bind(response);
    link.FarWrite(Int(c.code));
    EXPECT_EQ(c.parsed, clients[c.kind]->ParseResponse(response));
    EXPECT_EQ(c.result, global.GetResult());
    EXPECT_TRUE(log.has(c.log));
  }
}

TEST(stat_messages, each_client_against_its_server_over_a_socket) {
  const std::string tag = "tag";
  const std::vector<ObjectInfo> objects = {{"EICAR", 1}};
  const std::vector<UrlInfo> urls = {{"http://a/", {}}};
  const std::vector<ObjectInfoEx> infected = {{"/f", 0, "", "X", 2, 3}};
  const std::vector<StatInfo> counters = {{4, 5}};
  struct case_t {
    const char* name;
    // Builds the client inside the loop from the lists captured by reference, so those lists must
    // stay declared outside it and outlive each client.
    std::function<std::unique_ptr<quelt::ipc::QuClientProtocol>()> make;
    bool answer;
    std::string call;
  } cases[] = {
      {"virstat", [&] { return std::unique_ptr<quelt::ipc::QuClientProtocol>(new QuVirstatClient(tag, objects, urls)); },
       true, "virstat # tag (EICAR 1) <http://a/>"},
      {"extended", [&] { return std::unique_ptr<quelt::ipc::QuClientProtocol>(new QuVirstatExClient(infected)); },
       true, "ex # (/f 0  X 2 3)"},
      {"global false", [&] { return std::unique_ptr<quelt::ipc::QuClientProtocol>(new QuGlobalstatClient(counters)); },
       false, "global # 4=5"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    servers_t servers;
    servers.answer = c.answer;
    std::unique_ptr<quelt::ipc::QuClientProtocol> client = c.make();
    QuServerProtocol& server = servers.for_id(client->GetId());
    // Guards the choice made by for_id, which returns the global server for an id it does not
    // know.
    ASSERT_EQ(client->GetId(), server.GetId());
    message_link_t link;
    QuDdpUnit request, request_in, response_out, response;
    link.Bind(request);
    link.Bind(response);
    link.BindFar(request_in);
    link.BindFar(response_out);
    ASSERT_TRUE(client->BuildRequest(request));
    // Nothing reaches the server's end before this push, and both sides share one thread, so
    // pushing must precede the server's read; the same holds for the response.
    ASSERT_TRUE(request.Push());
    ASSERT_TRUE(server.BuildResponse(request_in, response_out));
    ASSERT_TRUE(response_out.Push());
    // Holds even for the false answer of the global row, because that client treats 0 as a valid
    // result. In the virstat and extended rows a false answer would send 0 and make this return
    // false.
    EXPECT_TRUE(client->ParseResponse(response));
    ASSERT_EQ(1u, servers.calls.size());
    // The handler was given the descriptor of the server's end, so the text is completed from
    // request_in.
    EXPECT_EQ(with_fd(c.call, request_in), servers.calls[0]);
  }
}
