// Arbitrary command lines through the server protocol client's dispatch and handlers, on a client without a
// connection: every line of the input is cut as the text protocol layer cuts a header (name, parameter text) and
// handed to the client's header and completion slots. A handler may refuse a command only with
// text_protocol_error; any other exception, a crash or a sanitizer report is a finding.

#include <boost/asio/io_service.hpp>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "net2/proto/a2s/client.h"
#include "net2/proto/text_protocol_error.h"

namespace {

using net2::proto::a2s::client;

// One client for the whole run, its hooks set so that the hook paths are taken too.
client& the_client() {
  static boost::asio::io_service io;
  static const boost::shared_ptr<client> made = [] {
    fuzz_n::log_everything_to_null();
    const boost::shared_ptr<client> c = client::create(io);
    c->qclean_hook = [](const std::string&, const std::string&, unsigned long long) {};
    c->qrescan_hook = c->qclean_hook;
    c->qsendfile_hook = c->qclean_hook;
    c->qrestore_hook = [](const std::string&, const std::string&, const std::string&) {};
    c->message_hook = c->qrestore_hook;
    c->qchange_ack_hook = [](const std::string&, const std::string&) {};
    c->qsyncreq_hook = [] {};
    c->netinst_id_resync_hook = [] {};
    c->rate_group_hook = [](const std::string&, bool) {};
    c->environment_failed_hook = [](const std::string&) {};
    return c;
  }();
  return *made;
}

void dispatch(client& c, uint32_t seq, std::string& line) {
  const size_t blank = line.find(' ');
  const std::string name = line.substr(0, blank);
  char* const end = &line[0] + line.size();
  char* params = blank == std::string::npos ? end : &line[0] + blank;
  while (params != end && *params == ' ') ++params;
  const net2::proto::ch_ptr_rng range(params, end);
  try {
    c.on_header_arrived(seq, name, boost::none, range);
    std::vector<char> body;
    c.on_all_arrived(seq, name, boost::none, range, body);
  } catch (const net2::proto::text_protocol_error_shell_t&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  client& c = the_client();
  const std::string input = fuzz_n::text_of(data, size);
  uint32_t seq = 0;
  size_t at = 0;
  while (at <= input.size()) {
    size_t stop = input.find('\n', at);
    if (stop == std::string::npos) stop = input.size();
    std::string line = input.substr(at, stop - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.find('\r') == std::string::npos) dispatch(c, seq++, line);
    at = stop + 1;
  }
  return 0;
}
