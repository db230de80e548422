#pragma once

// The one text form of Unix endpoints in the network layers' log lines and names.

#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <string>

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

}  // namespace unx
}  // namespace detail
}  // namespace net2
