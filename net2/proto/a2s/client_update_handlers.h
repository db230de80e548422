#pragma once

// The readers of the SNF_UPDATE command's body, apart from its handler so that they can be driven on their own.
// The handlers of the update commands (FORCEUPDATE, WRONGBASES, SNF_UPDATE, SRS_UPDATE) register by command name
// from client_update_handlers.cpp and are reached only through the client's dispatch.
//
// Both readers raise text_protocol_error naming SNF_UPDATE and what was wrong; the session turns it into a
// VIOLATION.

#include <string>
#include <vector>

#include "net2/proto/a2s/update_types.h"

namespace net2 {
namespace proto {
namespace a2s {
namespace cln_cmd {

// The body is the file list, optionally followed by ":products-xml:<section>:products-xml:<rest>" (markers in any
// letter case). Returns the section and shortens the body to the file list; a body without the opening marker is
// left as it is and gives an empty section. An opening marker without its closing one is an error.
std::string get_winagent_meta(std::vector<char>& body);

struct snf_file_list_t {
  unsigned long long revision = 0;
  int number = 0;
  file_states_t files;  // in body order
};

// The file list: revision, a signed number, then per file its size, digest and name, separated by blanks or line
// feeds (one trailing line feed allowed). An empty list or a token that is not a decimal number of its type is an
// error.
snf_file_list_t parse_snf_file_list(const std::vector<char>& data);

}  // namespace cln_cmd
}  // namespace a2s
}  // namespace proto
}  // namespace net2
