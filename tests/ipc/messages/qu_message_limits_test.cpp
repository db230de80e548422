// Every reader of a list in a message of the local protocol refuses an announced count above the list bound
// before it reads one entry, names the message and the count, and never calls its handler.

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipc/messages/qu_app_messages.h"
#include "ipc/messages/qu_config_messages.h"
#include "ipc/messages/qu_rights_messages.h"
#include "ipc/messages/qu_stat_messages.h"
#include "ipc/qu_exception.h"
#include "ipc/qu_limits.h"
#include "tests/ipc/ipc_log_capture.h"
#include "tests/ipc/messages/message_link.h"

using namespace quelt::velld;
using quelt::ipc::kMaxListEntries;
using quelt::ipc::QuDdpUnit;
using quelt::ipc::QuIpcError;

namespace {

// Sent right behind the count, where the first entry would begin. A reader that went past the
// count would consume it, as an integer or as a string length.
const int32_t kMarker = 0x5A5A5A5A;

// Every server class with a list, each handler counting its calls.
struct servers_t {
  int calls = 0;
  // The expression counts the call and answers true in one step, as the incremented counter is
  // above 0.
  QuConfigStoreServer store{[this](QuConfigStoreServer::Handler::argument_type) { return ++calls > 0; }};
  QuRightsServer rights{[this](QuRightsServer::Handler::argument_type) {
    ++calls;
    return boost::tuples::make_tuple(true, std::map<unsigned int, bool>());
  }};
  QuVirstatServer virstat{[this](QuVirstatServer::Handler::argument_type) { return ++calls > 0; }};
  QuVirstatExServer ex{[this](QuVirstatExServer::Handler::argument_type) { return ++calls > 0; }};
  QuGlobalstatServer global{[this](QuGlobalstatServer::Handler::argument_type) { return ++calls > 0; }};
  // Wraps a plain function, which has no object to count in; that is why this one counter is
  // static.
  QuReloadCompServer reload{QuReloadCompServer::Function(&Reload)};

  static bool Reload(std::list<int>* const&) {
    ++reload_calls;
    return true;
  }
  static int reload_calls;
};
int servers_t::reload_calls = 0;

// Each row gives the bytes that lead a reader up to one count, then the count itself. The virstat
// message has three of them, for objects, URLs and the items of a URL, so its later rows first
// pass the earlier counts with 0 objects or one URL.
TEST(message_limits, a_count_above_the_list_bound_is_refused_before_any_entry_is_read) {
  servers_t servers;
  // The three fields that come before the count in both the store and the rights request.
  const std::string head = Int(4) + Str("comp") + Int(9);
  struct case_t {
    const char* name;
    std::string before_count;
    // kMaxListEntries + 1 is the smallest count to be refused. The extreme values check that a
    // huge count is not taken for a negative one.
    uint32_t count;
    std::string message;  // what the error names
    // Server rows read through the first unit and client rows parse through the second.
    std::function<void(QuDdpUnit& request, QuDdpUnit& response)> read;
  } cases[] = {
      {"config store values", head, kMaxListEntries + 1, "ConfigStoreServer",
       [&](QuDdpUnit& in, QuDdpUnit& out) { servers.store.BuildResponse(in, out); }},
      {"config store values FFFFFFFF", head, 0xFFFFFFFFu, "ConfigStoreServer",
       [&](QuDdpUnit& in, QuDdpUnit& out) { servers.store.BuildResponse(in, out); }},
      {"config response values", Int(2) + Int(1), kMaxListEntries + 1, "ConfigClient",
       [](QuDdpUnit&, QuDdpUnit& in) {
         QuConfigClient client(1, "c", 1, false);
         client.ParseResponse(in);
       }},
      {"rights ids", head, kMaxListEntries + 1, "RightsServer",
       [&](QuDdpUnit& in, QuDdpUnit& out) { servers.rights.BuildResponse(in, out); }},
      {"rights ids 7FFFFFFF", head, 0x7FFFFFFFu, "RightsServer",
       [&](QuDdpUnit& in, QuDdpUnit& out) { servers.rights.BuildResponse(in, out); }},
      {"rights response entries", Int(2) + Int(1), kMaxListEntries + 1, "RightsClient",
       [](QuDdpUnit&, QuDdpUnit& in) {
         QuRightsClient client(1, "c", {}, 1);
         client.ParseResponse(in);
       }},
      {"virstat objects", Int(4) + Str("tag"), kMaxListEntries + 1, "VirstatServer",
       [&](QuDdpUnit& in, QuDdpUnit& out) { servers.virstat.BuildResponse(in, out); }},
      {"virstat URLs", Int(4) + Str("tag") + Int(0), kMaxListEntries + 1, "VirstatServer",
       [&](QuDdpUnit& in, QuDdpUnit& out) { servers.virstat.BuildResponse(in, out); }},
      {"virstat URL items", Int(4) + Str("tag") + Int(0) + Int(1) + Str("http://u/"), kMaxListEntries + 1,
       "VirstatServer", [&](QuDdpUnit& in, QuDdpUnit& out) { servers.virstat.BuildResponse(in, out); }},
      {"extended objects", "", kMaxListEntries + 1, "VirstatExServer",
       [&](QuDdpUnit& in, QuDdpUnit& out) { servers.ex.BuildResponse(in, out); }},
      {"global counters", "", kMaxListEntries + 1, "GlobalstatServer",
       [&](QuDdpUnit& in, QuDdpUnit& out) { servers.global.BuildResponse(in, out); }},
      {"reload pids", "", kMaxListEntries + 1, "ReloadCompServer",
       [&](QuDdpUnit& in, QuDdpUnit& out) { servers.reload.BuildResponse(in, out); }},
      {"reload pids 7FFFFFFF", "", 0x7FFFFFFFu, "ReloadCompServer",
       [&](QuDdpUnit& in, QuDdpUnit& out) { servers.reload.BuildResponse(in, out); }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ipc_log_capture_t log;
    message_link_t link;
    QuDdpUnit request, response;
    // Both units share the near connection, so the marker can be read through request below even
    // when a row parsed through response.
    link.Bind(request);
    link.Bind(response);
    // The cast keeps the bit pattern: 0xFFFFFFFF becomes -1, and Int writes it as four 0xFF bytes.
    link.FarWrite(c.before_count + Int(static_cast<int32_t>(c.count)) + Int(kMarker));
    // A reader that accepted the count would meet the end of the stream behind the marker and land
    // in the second catch instead of waiting.
    link.FarStopWriting();
    try {
      c.read(request, response);
      ADD_FAILURE() << "the count was taken";
    } catch (const std::length_error& error) {
      const std::string text = error.what();
      EXPECT_EQ(0u, text.find(c.message + ": ")) << text;
      // The spaces on both sides make sure that the whole number matches and not a part of a
      // longer one. 0xFFFFFFFF must appear as 4294967295, so the count is reported unsigned.
      EXPECT_NE(std::string::npos, text.find(" " + std::to_string(c.count) + " ")) << text;
    } catch (const std::exception& error) {
      ADD_FAILURE() << "another error: " << error.what();
    }
    // Neither counter is reset between rows; the sum stays 0 as long as no handler has run in this
    // row or an earlier one.
    EXPECT_EQ(0, servers.calls + servers_t::reload_calls);
    EXPECT_TRUE(response.GetData().empty());
    EXPECT_EQ(kMarker, request.GetInt32()) << "an entry was read";
  }
}

// The unit has its own check for string vectors, apart from the message classes, and raises
// QuIpcError where those raise std::length_error.
TEST(message_limits, a_ddp_vector_above_the_list_bound_is_refused_before_any_string_is_read) {
  message_link_t link;
  QuDdpUnit unit;
  link.Bind(unit);
  link.FarWrite(Int(static_cast<int32_t>(kMaxListEntries + 1)) + Int(kMarker));
  link.FarStopWriting();
  std::vector<std::string> values{"kept"};
  try {
    unit.GetVector(values);
    ADD_FAILURE() << "the count was taken";
  } catch (const QuIpcError& error) {
    // 65537 is kMaxListEntries + 1, so this text also fixes the bound at 65536; changing the
    // constant means changing the number here.
    EXPECT_NE(std::string::npos, std::string(error.what()).find("bad count 65537")) << error.what();
  }
  EXPECT_EQ(kMarker, unit.GetInt32()) << "a string was read";
}

}  // namespace
