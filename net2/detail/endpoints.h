#pragma once

// The endpoint kinds of the layer column: what an address spec entry gives, what the transport layer connects to,
// what the explorer probes, and the connected sockets a caller may attach.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/variant.hpp>

namespace net2 {
namespace detail {

typedef boost::asio::ip::basic_endpoint<boost::asio::ip::tcp> tcp_endpoint_t;
typedef boost::asio::local::basic_endpoint<boost::asio::local::stream_protocol> unx_endpoint_t;
typedef boost::asio::ip::basic_endpoint<boost::asio::ip::udp> udp_endpoint_t;
typedef boost::asio::local::basic_endpoint<boost::asio::local::datagram_protocol> udx_endpoint_t;

// Alternatives in this order: 0 TCP, 1 Unix stream, 2 UDP, 3 Unix datagram.
typedef boost::variant<tcp_endpoint_t, unx_endpoint_t, udp_endpoint_t, udx_endpoint_t> endpoints_variant;
typedef boost::variant<tcp_endpoint_t, unx_endpoint_t> stream_endpoints_variant;
typedef boost::variant<udp_endpoint_t, udx_endpoint_t> datagram_endpoints_variant;

}  // namespace detail

typedef boost::variant<boost::shared_ptr<boost::asio::ip::tcp::socket>,
                       boost::shared_ptr<boost::asio::local::stream_protocol::socket>>
    stream_socket_ptrs_variant;

}  // namespace net2
