#pragma once

// The one text form of Unix endpoints in the network layers' log lines and names.

#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <sys/types.h>

#include <string>
#include <vector>

#include "net2/server_descriptor.h"
#include "net2/address_parser.h"

namespace net2 {
namespace detail {
namespace unx {

// With `protocol`: "unx/" (stream) or "udx/" (datagram) first; then the path as stored in the endpoint. The
// resolve and port flags are accepted for symmetry with the IP form and change nothing.
std::string format_endpoint(const boost::asio::local::basic_endpoint<boost::asio::local::stream_protocol>& endpoint,
                            bool protocol, bool resolve, bool port);
std::string format_endpoint(
    const boost::asio::local::basic_endpoint<boost::asio::local::datagram_protocol>& endpoint, bool protocol,
    bool resolve, bool port);

// Whether a local user may be the central server, or name it: root, or the agent's own (effective) user, who could
// start that server themselves. Any other user could bind a unx/ server's path first (the default is in the sticky,
// world-writable /tmp), or answer a udx/ exploration at its abstract name, and would then be the server the agent
// logs in at and whose commands run programs as the agent's user.
bool may_serve_the_agent(uid_t user);
// The user of the process that made the other end of a connected unix stream socket (for a listener, the one that
// called listen), as the kernel tells it (SO_PEERCRED); (uid_t)-1 when it tells none.
uid_t peer_user(int descriptor);

// The Unix family of the client spec parser: the path itself, /tmp/divodu when empty; nothing on the file system
// is looked at. A path over 107 bytes raises the system error ENAMETOOLONG.
struct traits {
  static const char* stream_name() { return "unx"; }
  static const char* datagram_name() { return "udx"; }
  static const char* family_name() { return "unix"; }
  static std::vector<boost::asio::local::stream_protocol::endpoint> parse_client_stream_spec(const std::string& spec);
  static std::vector<boost::asio::local::datagram_protocol::endpoint> parse_client_datagram_spec(
      const std::string& spec);
  // The server spec's properties, "unix" first; never with a discovery side.
  static detail::server_descriptor parse_server_spec(const spec_t& properties);
  // The path, /tmp/divodu when empty.
  static udx_discovery_descriptor parse_dg_server_spec(const std::string& spec);
};

}  // namespace unx
}  // namespace detail
}  // namespace net2
