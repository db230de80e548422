/*
 * Formats Unix socket endpoints as text, turns path specs into endpoints, and tells which local
 * user is behind a connected socket. The stream and datagram variants share one template each for
 * formatting and parsing, and differ only in tag and endpoint type. The user that peer_user
 * returns can be judged by may_serve_the_agent.
 */
#include "net2/detail/unix.h"

#include <sys/socket.h>
#include <unistd.h>

#include "kern/callstack.h"

namespace net2 {
namespace detail {
namespace unx {

namespace {

// Path "/tmp/divodu" with tag "udx" gives "udx//tmp/divodu": the separator is added even before an
// absolute path.
template <class protocol_t>
std::string format(const boost::asio::local::basic_endpoint<protocol_t>& endpoint, const char* tag, bool protocol) {
  KERN_CATCH_POINT();
  std::string text;
  if (protocol) {
    text += tag;
    text += '/';
  }
  text += endpoint.path();
  return text;
}

}  // namespace

std::string format_endpoint(const boost::asio::local::basic_endpoint<boost::asio::local::stream_protocol>& endpoint,
                            bool protocol, bool, bool) {
  return format(endpoint, "unx", protocol);
}

std::string format_endpoint(
    const boost::asio::local::basic_endpoint<boost::asio::local::datagram_protocol>& endpoint, bool protocol, bool,
    bool) {
  return format(endpoint, "udx", protocol);
}

bool may_serve_the_agent(uid_t user) { return user == 0 || user == ::geteuid(); }

uid_t peer_user(int descriptor) {
  // The user starts as -1, not 0, because 0 is root, whom may_serve_the_agent accepts.
  struct ucred peer = {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  socklen_t length = sizeof(peer);
  if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return static_cast<uid_t>(-1);
  return peer.uid;
}

namespace detail {

// A path needs no lookup, so the list has exactly one element, also for an empty spec.
template <class endpoint_t>
std::vector<endpoint_t> parse_client_spec(const std::string& spec) {
  KERN_CATCH_POINT();
  return std::vector<endpoint_t>(1, endpoint_t(spec.empty() ? std::string("/tmp/divodu") : spec));
}

}  // namespace detail

std::vector<boost::asio::local::stream_protocol::endpoint> traits::parse_client_stream_spec(const std::string& spec) {
  return detail::parse_client_spec<boost::asio::local::stream_protocol::endpoint>(spec);
}

std::vector<boost::asio::local::datagram_protocol::endpoint> traits::parse_client_datagram_spec(
    const std::string& spec) {
  return detail::parse_client_spec<boost::asio::local::datagram_protocol::endpoint>(spec);
}

}  // namespace unx
}  // namespace detail
}  // namespace net2
