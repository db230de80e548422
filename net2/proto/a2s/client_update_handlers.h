#pragma once

// The readers of the SNF_UPDATE command's body, apart from its handler so that they can be driven on their own.
// The handlers of the update commands (FORCEUPDATE, WRONGBASES, SNF_UPDATE, SRS_UPDATE) register by command name
// from client_update_handlers.cpp and are reached only through the client's dispatch.
//
// Both readers raise text_protocol_error naming SNF_UPDATE and what was wrong; the session turns it into a
// VIOLATION.

#include <cstddef>
#include <string>
#include <vector>

#include "net2/proto/a2s/update_types.h"

namespace net2 {
namespace proto {
namespace a2s {
namespace cln_cmd {

// What one announcement may name, and so hold in memory. An update the agent takes is recorded in the registry, one
// cache item for both products of at most 16 MiB, where a file takes at most some 310 bytes (its name at the 255
// bytes a file system allows, its size and digest, the archive's counts): 16,384 files a product keep that within
// the item's cap whatever the names, and are several times what a product ships (a bases directory holds hundreds of
// files). The body's bound is that list at its longest, 300 bytes a line, with room for the revision line and the
// products section, which the agent does not read. Either bound passed is the server's protocol error.
constexpr size_t max_announced_files = 16384;
constexpr size_t max_announcement_body = max_announced_files * 300 + 256 * 1024;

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
// feeds (one trailing line feed allowed). An empty list, a token that is not a decimal number of its type, or more
// than max_announced_files files is an error.
snf_file_list_t parse_snf_file_list(const std::vector<char>& data);

}  // namespace cln_cmd
}  // namespace a2s
}  // namespace proto
}  // namespace net2
