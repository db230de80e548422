#pragma once

// The one text form of IP endpoints in the network layers' log lines and names.

#include <boost/asio/ip/basic_endpoint.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>
#include <vector>

#include "net2/server_descriptor.h"
#include "net2/address_parser.h"

namespace net2 {
namespace detail {
namespace ip {

// With `protocol`: "tcp/" or "udp/" first. Then the address: with `resolve` the host name a reverse lookup finds
// (its errors pass to the caller), else the numeric text (IPv6 without brackets, "%" and the scope when the scope
// id is not zero). With `port`: ":" and the port last. An address of another family raises BUG_exception
// "unknown endpoint address type".
std::string format_endpoint(const boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>& endpoint, bool protocol,
                            bool resolve, bool port);
std::string format_endpoint(const boost::asio::ip::basic_endpoint<boost::asio::ip::udp>& endpoint, bool protocol,
                            bool resolve, bool port);

// The IP family of the client spec parser: the host or bracket form of an address, with the defaults of the
// endpoint type, resolved during the call.
struct traits {
  static const char* stream_name() { return "tcp"; }
  static const char* datagram_name() { return "udp"; }
  static const char* family_name() { return "ip"; }
  static std::vector<boost::asio::ip::tcp::endpoint> parse_client_stream_spec(const std::string& spec);
  static std::vector<boost::asio::ip::udp::endpoint> parse_client_datagram_spec(const std::string& spec);
  // The server spec's properties, "ip" first; raises as net2::parse_server_spec.
  static ip_server_descriptor parse_server_spec(const spec_t& properties);
  // "group-local", "local" or "group"; raises as net2::parse_dg_server_spec.
  static udp_discovery_descriptor parse_dg_server_spec(const std::string& spec);
};

}  // namespace ip
}  // namespace detail
}  // namespace net2
