// Endpoint text from arbitrary endpoints: an address family byte, 16 address bytes, a scope, a port and the rest
// as a Unix path. Names only; the resolve flag is never set, so nothing leaves the process.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "net2/detail/ip.h"
#include "net2/detail/unix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + 16 + 4 + 2) return 0;
  const uint8_t kind = data[0];
  boost::asio::ip::address_v6::bytes_type v6;
  std::memcpy(v6.data(), data + 1, 16);
  uint32_t scope;
  std::memcpy(&scope, data + 17, 4);
  const uint16_t port = static_cast<uint16_t>(data[21] << 8 | data[22]);
  const bool protocol = kind & 2;
  const bool with_port = kind & 4;
  boost::asio::ip::address address;
  if (kind & 1) {
    address = boost::asio::ip::address_v6(v6, scope);
  } else {
    boost::asio::ip::address_v4::bytes_type v4;
    std::memcpy(v4.data(), v6.data(), 4);
    address = boost::asio::ip::address_v4(v4);
  }
  net2::detail::ip::format_endpoint(boost::asio::ip::tcp::endpoint(address, port), protocol, false, with_port);
  net2::detail::ip::format_endpoint(boost::asio::ip::udp::endpoint(address, port), protocol, false, with_port);
  const std::string path(reinterpret_cast<const char*>(data + 23), size - 23);
  if (path.size() < 108) {
    net2::detail::unx::format_endpoint(boost::asio::local::stream_protocol::endpoint(path), protocol, true, true);
    net2::detail::unx::format_endpoint(boost::asio::local::datagram_protocol::endpoint(path), protocol, true, true);
  }
  return 0;
}
