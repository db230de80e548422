#pragma once

// What the server spec parsers build: where a server built on this library listens for stream connections, under
// which name, and whether and where it answers discovery datagrams.

#include <boost/optional.hpp>
#include <boost/variant.hpp>

#include <deque>
#include <string>

#include "net2/detail/endpoints.h"

namespace net2 {

// The datagram side of a server: where discovery requests arrive, and the multicast group to join (with its port).
template <class endpoint_t>
class discovery_descriptor {
 public:
  explicit discovery_descriptor(const endpoint_t& local) : m_local(local) {}

  endpoint_t m_local;
  boost::optional<endpoint_t> m_group;
  // Set to false and true by the parsers; nothing in this program reads them.
  bool m_first_flag = false;
  bool m_second_flag = true;
  // Left empty by the parsers, for a server built on this library to fill; nothing in this program reads them.
  std::deque<endpoint_t> m_allowed_peers;
  std::deque<endpoint_t> m_denied_peers;
  std::deque<std::string> m_allowed_requests;
  std::deque<std::string> m_denied_requests;
};

template <class stream_endpoint_t, class datagram_endpoint_t>
class server_descriptor {
 public:
  explicit server_descriptor(const stream_endpoint_t& stream) : m_stream(stream) {}
  virtual ~server_descriptor() = default;

  // An empty name leaves the one there is.
  void set_name(const std::string& name) {
    if (!name.empty()) m_name = name;
  }
  virtual void use_set_name() { set_name("dummy"); }

  std::string m_name = "rizir";
  stream_endpoint_t m_stream;
  boost::optional<discovery_descriptor<datagram_endpoint_t>> m_discovery;
};

namespace detail {

typedef server_descriptor<tcp_endpoint_t, udp_endpoint_t> ip_server_descriptor;
typedef discovery_descriptor<udp_endpoint_t> udp_discovery_descriptor;
typedef discovery_descriptor<udx_endpoint_t> udx_discovery_descriptor;

namespace unx {
namespace detail {
typedef net2::server_descriptor<unx_endpoint_t, udx_endpoint_t> server_descriptor;
}  // namespace detail
}  // namespace unx

// Alternatives: 0 IP server, 1 Unix server.
typedef boost::variant<ip_server_descriptor, unx::detail::server_descriptor> server_descriptors_variant;
// Alternatives: 0 UDP, 1 Unix datagram.
typedef boost::variant<udp_discovery_descriptor, udx_discovery_descriptor> discovery_descriptors_variant;

}  // namespace detail
}  // namespace net2
