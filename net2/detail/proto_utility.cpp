/*
 * Turns server specs, given as (name, value) pairs or as one datagram string, into descriptors of
 * IP and Unix endpoints. For an IP server, table rows bound to one local collector store the
 * values, and the addresses are parsed only once every pair is applied. So the port counts for the
 * TCP, discovery and group endpoints wherever it stands in the list, while a multicast group is
 * read against the address family known so far. The Unix side writes straight into its descriptor;
 * datagram specs go through the client spec parsers.
 */
#include "net2/detail/proto_utility.h"

#include <net/if.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/bind/bind.hpp>
#include <boost/lexical_cast.hpp>

#include <typeinfo>

#include "net/net_exception.h"
#include "net2/detail/ip.h"
#include "net2/detail/unix.h"

namespace net2 {
namespace detail {

// The first row with the name wins. The result points into the caller's table and is valid no
// longer than it.
const prop_applicator* find_row(const std::string& name, const prop_applicator* table, size_t row_count) {
  for (size_t i = 0; i < row_count; ++i) {
    if (table[i].is_equal(name)) return &table[i];
  }
  return nullptr;
}

namespace {

// The size is tested first because front() and back() need a non-empty string. "[]" counts as
// bracketed, with nothing inside.
bool is_bracketed(const std::string& value) {
  return value.size() >= 2 && value.front() == '[' && value.back() == ']';
}

// Needs a value that is_bracketed accepted: on a shorter one, size() - 2 would wrap.
std::string inside_brackets(const std::string& value) { return value.substr(1, value.size() - 2); }

unsigned long scope_id_of(const std::string& scope) {
  // Interface names go first, and 0 means there is none: "7" is read as a number only when no
  // interface is called "7".
  const unsigned index = if_nametoindex(scope.c_str());
  if (index != 0) return index;
  try {
    return boost::lexical_cast<unsigned long>(scope);
  } catch (const boost::bad_lexical_cast& e) {
    KERN_RAISE(network_exception, "scope id \"%.*s\" is invalid because of %s%s", static_cast<int>(scope.size()),
               scope.data(), "it is not an interface name and ", e.what());
  }
}

boost::asio::ip::address_v6 v6_address_of(const std::string& text) {
  const std::string::size_type percent = text.find('%');
  boost::asio::ip::address_v6 address = boost::asio::ip::make_address_v6(text.substr(0, percent));
  // "fe80::1%eth0" gives fe80::1 with the index of eth0 as its scope. Without a "%", or with
  // nothing after it, the scope id stays zero.
  if (percent != std::string::npos && percent + 1 < text.size()) {
    address.scope_id(scope_id_of(text.substr(percent + 1)));
  }
  return address;
}

}  // namespace

namespace ip {
namespace detail {

void preparsed_server::set_ip(const std::string& value) {
  // "[::1]" is kept as "::1" with the IPv6 flag set; "[]" leaves an empty address, which later
  // becomes the IPv6 wildcard.
  ipv6_ = is_bracketed(value);
  address_ = ipv6_ ? inside_brackets(value) : value;
}

// Read here rather than by lexical_cast, which takes "-1" for 65535 and, for 16-bit targets, overflows an int while
// it looks at a non-digit six places from the end ("9.99999"). A port is decimal digits, after a '+' as the
// conversion allows; anything else, or a value past 65535, fails with the conversion's own error.
void preparsed_server::set_port(const std::string& value) {
  const boost::bad_lexical_cast refused(typeid(std::string), typeid(uint16_t));
  // Only one '+' is dropped: "+80" is read as 80, while "+" and "++80" are refused below.
  const std::string digits = !value.empty() && value[0] == '+' ? value.substr(1) : value;
  if (digits.empty()) throw refused;
  uint32_t port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') throw refused;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so the port is at most 65535 before the next multiplication, and
    // 65535 * 10 + 9 = 655359 fits the 32 bits however long the text is.
    if (port > 65535) throw refused;
  }
  port_ = static_cast<uint16_t>(port);
}

void preparsed_server::set_name(const std::string& value) {
  // An empty value keeps the name set before it, or the default.
  if (!value.empty()) name_ = value;
}

void preparsed_server::set_discovery(const std::string& value) { discovery_ = make_bool("discovery", value.c_str()); }

void preparsed_server::set_multicast(const std::string& value) { multicast_ = make_bool("multicast", value.c_str()); }

void preparsed_server::set_multicast_group(const std::string& value) {
  multicast_group_ = preparse_discovery_addr(value);
}

bool preparsed_server::make_bool(const char* attribute, const char* value) {
  KERN_CATCH_POINT();
  if (boost::iequals(value, "yes")) return true;
  if (boost::iequals(value, "no")) return false;
  KERN_RAISE(spec_parse_error, "cannot process value \"%s\" of attribute \"%s\" as boolean yes/no", value, attribute);
}

std::string preparsed_server::preparse_discovery_addr(const std::string& value) const {
  KERN_CATCH_POINT();
  // An IPv4 server's group passes as it stands and is parsed only when the descriptor is built. An
  // empty one passes for either family and selects the default group there.
  if (!ipv6_ || value.empty()) return value;
  if (is_bracketed(value)) return inside_brackets(value);
  KERN_RAISE(spec_parse_error, "discovery property specify ipv4 address, and ip property has ipv6 address");
}

// ipv6_ picks the parser, not the text: "::1" given without brackets goes to make_address_v4 and
// ends as a spec_parse_error.
template <class endpoint_t>
endpoint_t preparsed_server::get_local_endpoint(const std::string& address) const {
  KERN_CATCH_POINT();
  if (address.empty()) {
    return endpoint_t(ipv6_ ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
                            : boost::asio::ip::address(boost::asio::ip::address_v4::any()),
                      port_);
  }
  try {
    if (ipv6_) return endpoint_t(v6_address_of(address), port_);
    return endpoint_t(boost::asio::ip::make_address_v4(address), port_);
  } catch (const boost::system::system_error& e) {
    KERN_RAISE(spec_parse_error, "cannot parse %s, because of %s", address.c_str(), e.what());
  }
}

ip_server_descriptor preparsed_server::create_server_descriptor() const {
  KERN_CATCH_POINT();
  ip_server_descriptor server(get_local_endpoint<tcp_endpoint_t>(address_));
  server.set_name(name_);
  // Without discovery the multicast flag has no effect and the group's text is never parsed as an
  // address.
  if (!discovery_) return server;
  udp_discovery_descriptor discovery(get_local_endpoint<udp_endpoint_t>(address_));
  if (multicast_) {
    std::string group = multicast_group_ ? *multicast_group_ : std::string();
    if (group.empty()) group = ipv6_ ? "ff18::231.0.0.1" : "231.0.0.1";
    discovery.m_group = get_local_endpoint<udp_endpoint_t>(group);
  }
  server.m_discovery = discovery;
  return server;
}

}  // namespace detail

ip_server_descriptor traits::parse_server_spec(const spec_t& properties) {
  KERN_CATCH_POINT();
  using boost::placeholders::_1;
  detail::preparsed_server server;
  // The rows hold the address of the local collector, so the table must not outlive this call.
  const prop_applicator table[] = {
      {"ip", boost::bind(&detail::preparsed_server::set_ip, &server, _1)},
      {"port", boost::bind(&detail::preparsed_server::set_port, &server, _1)},
      {"name", boost::bind(&detail::preparsed_server::set_name, &server, _1)},
      {"discovery", boost::bind(&detail::preparsed_server::set_discovery, &server, _1)},
      {"multicast", boost::bind(&detail::preparsed_server::set_multicast, &server, _1)},
      {"multicast-group", boost::bind(&detail::preparsed_server::set_multicast_group, &server, _1)},
  };
  apply_server_props(properties, table);
  return server.create_server_descriptor();
}

namespace {

udp_endpoint_t first_endpoint(const std::string& token) {
  KERN_CATCH_POINT();
  const std::vector<udp_endpoint_t> endpoints = traits::parse_client_datagram_spec(token);
  if (endpoints.empty()) {
    KERN_RAISE(spec_parse_error, "no address found for \"%s\" in datagram server spec", token.c_str());
  }
  return endpoints.front();
}

// The local address must be of the group's family, since one endpoint of each goes into the same
// descriptor.
boost::asio::ip::address wildcard_like(const boost::asio::ip::address& group) {
  if (group.is_v6()) return boost::asio::ip::address_v6::any();
  return boost::asio::ip::address_v4::any();
}

}  // namespace

// One token is the local endpoint, or, if multicast, the group with a wildcard local address. With
// two, the first is the group and the second the local address, which takes the group's port; its
// own port is dropped.
udp_discovery_descriptor traits::parse_dg_server_spec(const std::string& spec) {
  KERN_CATCH_POINT();
  const std::string::size_type dash = spec.find('-');
  const std::string first = spec.substr(0, dash);
  std::string second;
  if (dash != std::string::npos) {
    const std::string::size_type next = spec.find('-', dash + 1);
    // In "a-b-c" the dashes are at 1 and 3, so the length is 3 - 1 - 1 = 1 and the token is "b";
    // the rest is not read.
    second = spec.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
  }
  const udp_endpoint_t endpoint = first_endpoint(first);
  if (!second.empty()) {
    udp_discovery_descriptor discovery(udp_endpoint_t(first_endpoint(second).address(), endpoint.port()));
    discovery.m_group = endpoint;
    return discovery;
  }
  if (!endpoint.address().is_multicast()) return udp_discovery_descriptor(endpoint);
  udp_discovery_descriptor discovery(udp_endpoint_t(wildcard_like(endpoint.address()), endpoint.port()));
  discovery.m_group = endpoint;
  return discovery;
}

}  // namespace ip

namespace unx {

namespace {

void apply_path(detail::server_descriptor& server, const std::string& path) {
  server.m_stream = unx_endpoint_t(path.empty() ? std::string("/tmp/divodu") : path);
}

}  // namespace

detail::server_descriptor traits::parse_server_spec(const spec_t& properties) {
  KERN_CATCH_POINT();
  using boost::placeholders::_1;
  // Starts with an empty endpoint, which apply_path replaces when the "unix" property is applied.
  detail::server_descriptor server{unx_endpoint_t()};
  // boost::ref matters here: bind would otherwise copy the descriptor, and the path would be set
  // on that copy.
  const prop_applicator table[] = {
      {"unix", boost::bind(&apply_path, boost::ref(server), _1)},
      {"name", boost::bind(&detail::server_descriptor::set_name, &server, _1)},
  };
  apply_server_props(properties, table);
  return server;
}

udx_discovery_descriptor traits::parse_dg_server_spec(const std::string& spec) {
  KERN_CATCH_POINT();
  // The Unix client parser returns exactly one endpoint, so front() has an element to take.
  return udx_discovery_descriptor(parse_client_datagram_spec(spec).front());
}

}  // namespace unx

}  // namespace detail
}  // namespace net2
