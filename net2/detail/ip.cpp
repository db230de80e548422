/*
 * Formats IP endpoints as text and parses client address entries into endpoints. An entry is split
 * in host or bracket form, its missing parts are filled from the protocol's defaults, and then
 * port and name are resolved into one endpoint per address found. TCP and UDP share the templates
 * and differ in tag, defaults and service protocol. Failures while resolving leave as a single
 * spec_parse_error that names the host and port.
 */
#include "net2/detail/ip.h"

#include <netdb.h>

#include <cstring>
#include <vector>

#include "kern/callstack.h"
#include "kern/exception.h"
#include "net2/address_parser.h"
#include "net/addr_text.h"
#include "net/dns_resolver.h"

namespace net2 {
namespace detail {
namespace ip {

namespace {

// What the resolver writes a name into.
constexpr size_t name_buffer_size = 1026;

std::string numeric_text(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const boost::asio::ip::address_v4::bytes_type bytes = address.to_v4().to_bytes();
    in_addr raw;
    // to_bytes gives network order and in_addr holds network order, so the bytes are copied as
    // they are, with no swap.
    std::memcpy(&raw, bytes.data(), sizeof raw);
    std::string text;
    append_ip4(raw.s_addr, text, true);
    return text;
  }
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  const boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  in6_addr raw;
  std::memcpy(&raw, bytes.data(), sizeof raw);
  std::string text;
  append_ip6(raw, static_cast<int>(v6.scope_id()), text);
  // The network library brackets IPv6 text; endpoint names do not.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return text;
}

std::string resolved_name(const boost::asio::ip::address& address) {
  char name[name_buffer_size];
  if (address.is_v4()) {
    const boost::asio::ip::address_v4::bytes_type bytes = address.to_v4().to_bytes();
    in_addr raw;
    std::memcpy(&raw, bytes.data(), sizeof raw);
    // The returned string is built before name goes out of scope, so the buffer can live on the
    // stack.
    return dns::resolve_addr(raw, name, sizeof name);
  }
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  const boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  in6_addr raw;
  std::memcpy(&raw, bytes.data(), sizeof raw);
  return dns::resolve_addr(raw, name, sizeof name, static_cast<int>(v6.scope_id()));
}

template <class protocol_t>
std::string format(const boost::asio::ip::basic_endpoint<protocol_t>& endpoint, const char* tag, bool protocol,
                   bool resolve, bool port) {
  KERN_CATCH_POINT();
  const boost::asio::ip::address address = endpoint.address();
  // Guards the conversions below: numeric_text and resolved_name treat whatever is not IPv4 as
  // IPv6.
  if (!address.is_v4() && !address.is_v6()) KERN_RAISE(BUG_exception, "unknown endpoint address type");
  std::string text;
  if (protocol) {
    text += tag;
    text += '/';
  }
  text += resolve ? resolved_name(address) : numeric_text(address);
  if (port) {
    text += ':';
    text += std::to_string(endpoint.port());
  }
  return text;
}

}  // namespace

std::string format_endpoint(const boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>& endpoint, bool protocol,
                            bool resolve, bool port) {
  return format(endpoint, "tcp", protocol, resolve, port);
}

std::string format_endpoint(const boost::asio::ip::basic_endpoint<boost::asio::ip::udp>& endpoint, bool protocol,
                            bool resolve, bool port) {
  return format(endpoint, "udp", protocol, resolve, port);
}

namespace detail {

// The defaults of one endpoint type, written in the entry syntax.
struct defaults_t {
  // Two forms are kept so that a missing host is filled with an address of the family in which the
  // entry was written.
  const char* host_form;
  const char* bracket_form;
  // Narrows the service lookup, as one service name may stand for different ports under tcp and
  // udp.
  const char* service_protocol;
};

// Has no general body, so an endpoint type without its own defaults fails at link time instead of
// running with wrong ones.
template <class protocol_t>
const defaults_t& defaults_of();

template <>
const defaults_t& defaults_of<boost::asio::ip::tcp>() {
  static const defaults_t tcp = {"127.0.0.1:2193", "[::1]:2193", "tcp"};
  return tcp;
}

template <>
const defaults_t& defaults_of<boost::asio::ip::udp>() {
  static const defaults_t udp = {"231.0.0.1:2193", "[ff18::231.0.0.1]:2193", "udp"};
  return udp;
}

// An empty member means that the part was not given; parse_client_spec then takes the default.
struct parts_t {
  std::string name;
  std::string port;
};

// Host form: the name before the first ':', the port up to a second ':'; the rest is ignored.
parts_t split_host_spec(const std::string& spec) {
  const std::string::size_type colon = spec.find(':');
  if (colon == std::string::npos) return {spec, std::string()};
  const std::string::size_type second = spec.find(':', colon + 1);
  // For "host:80:x" the colons are at 4 and 7, so the port has 7 - 4 - 1 = 2 characters, "80".
  return {spec.substr(0, colon), spec.substr(colon + 1, second == std::string::npos ? std::string::npos
                                                                                      : second - colon - 1)};
}

// Bracket form: the name with its brackets, then nothing or ':' and the port (which may hold further colons).
parts_t split_ipv6_spec(const std::string& spec) {
  KERN_CATCH_POINT();
  const std::string::size_type close = spec.find(']');
  if (close == std::string::npos) KERN_RAISE(spec_parse_error, "there is no trailing bracket in ipv6 spec");
  parts_t parts{spec.substr(0, close + 1), std::string()};
  if (close + 1 == spec.size()) return parts;
  if (spec[close + 1] != ':') KERN_RAISE(spec_parse_error, "there is no separator between name and port in ipv6 spec");
  // In "[::1]:80" the bracket is at 4 and the port starts at 6. For "[::1]:" that position equals
  // the size, which substr allows, and the empty port later becomes the default.
  parts.port = spec.substr(close + 2);
  return parts;
}

// Only plain decimal digits are a number: a sign or a value past 16 bits would otherwise wrap to another port.
bool parse_port_number(const std::string& text, uint16_t& port) {
  // Five digits keep value at 99999 or less, so it cannot overflow. A longer text, even "002193",
  // is not taken as a number. port is written on success alone.
  if (text.empty() || text.size() > 5) return false;
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

uint16_t resolve_port(const std::string& text, const char* service_protocol) {
  uint16_t port = 0;
  // Whatever is not a plain number up to 65535 is looked up as a service name, so "70000" ends in
  // the error below unless a service has that name.
  if (parse_port_number(text, port)) return port;
  servent entry;
  servent* found = nullptr;
  std::vector<char> scratch(4096);
  // The _r form writes into the caller's buffers and so is safe to run in several threads. An
  // unknown name can return 0 with a null result, hence both tests.
  if (getservbyname_r(text.c_str(), service_protocol, &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    KERN_RAISE(spec_parse_error, "unable to resolve service name \"%s\"", text.c_str());
  }
  // s_port is an int that holds a 16-bit value in network order; endpoints take the port in host
  // order.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

template <class endpoint_t>
std::vector<endpoint_t> resolve_addresses(const std::string& name, uint16_t port, bool ipv6) {
  std::vector<endpoint_t> endpoints;
  if (ipv6) {
    const sh_ip6_list_t found = dns::resolve_name_ex0(name.c_str());
    for (const dns::ip6pp_t& record : *found) {
      boost::asio::ip::address_v6::bytes_type bytes;
      // address_v6 takes its bytes in network order, so they are copied unchanged.
      std::memcpy(bytes.data(), &record.addr, bytes.size());
      endpoints.emplace_back(boost::asio::ip::address_v6(bytes, static_cast<unsigned long>(record.scope)), port);
    }
    return endpoints;
  }
  const sh_ip4_list_t found = dns::resolve_name0(name.c_str());
  for (const in_addr& address : *found) {
    // Unlike the IPv6 case, this constructor takes a number in host order, hence ntohl.
    endpoints.emplace_back(boost::asio::ip::address_v4(ntohl(address.s_addr)), port);
  }
  return endpoints;
}

template <class endpoint_t>
std::vector<endpoint_t> resolve(const std::string& name, const std::string& port, bool ipv6) {
  KERN_CATCH_POINT();
  typedef typename endpoint_t::protocol_type protocol_t;
  try {
    // The port is resolved before resolve_addresses runs, so a bad service name fails without
    // waiting for a host lookup.
    return resolve_addresses<endpoint_t>(name, resolve_port(port, defaults_of<protocol_t>().service_protocol), ipv6);
  } catch (const std::exception& e) {
    // Also catches the error raised by resolve_port, whose text then appears after "because of".
    KERN_RAISE(spec_parse_error, "unable to resolve \"%s:%s\" because of %s", name.c_str(), port.c_str(), e.what());
  }
}

template <class endpoint_t>
std::vector<endpoint_t> parse_client_spec(const std::string& spec) {
  KERN_CATCH_POINT();
  const defaults_t& defaults = defaults_of<typename endpoint_t::protocol_type>();
  // The first character alone decides the form, so an IPv6 address without brackets is read as a
  // host form and cut at its first colon.
  const bool ipv6 = !spec.empty() && spec[0] == '[';
  parts_t parts = ipv6 ? split_ipv6_spec(spec) : split_host_spec(spec);
  // The defaults pass through the same splitter as the entry, so their parts have the same shape,
  // brackets included.
  const parts_t fallback = ipv6 ? split_ipv6_spec(defaults.bracket_form) : split_host_spec(defaults.host_form);
  if (parts.name.empty() || parts.name == "[]") parts.name = fallback.name;
  if (parts.port.empty()) parts.port = fallback.port;
  return resolve<endpoint_t>(parts.name, parts.port, ipv6);
}

}  // namespace detail

std::vector<boost::asio::ip::tcp::endpoint> traits::parse_client_stream_spec(const std::string& spec) {
  return detail::parse_client_spec<boost::asio::ip::tcp::endpoint>(spec);
}

std::vector<boost::asio::ip::udp::endpoint> traits::parse_client_datagram_spec(const std::string& spec) {
  // The default hosts for UDP are multicast addresses, so an entry without a host means a group
  // here, not loopback as for TCP.
  return detail::parse_client_spec<boost::asio::ip::udp::endpoint>(spec);
}

}  // namespace ip
}  // namespace detail
}  // namespace net2
