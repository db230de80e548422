// Endpoint text of arbitrary endpoints: a flags byte, 16 address bytes, a scope, a port and the rest as a Unix path.
// Names only: the resolve flag is never set, so nothing leaves the process. The TCP and UDP texts differ only in
// their tag, and a Unix text is the tag and the path.

#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "net2/detail/ip.h"
#include "net2/detail/unix.h"

namespace {

boost::asio::ip::address address_of(const uint8_t* data, bool v6) {
  boost::asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), data, 16);
  uint32_t scope;
  std::memcpy(&scope, data + 16, 4);
  if (v6) return boost::asio::ip::address_v6(bytes, scope);
  boost::asio::ip::address_v4::bytes_type v4;
  std::memcpy(v4.data(), bytes.data(), 4);
  return boost::asio::ip::address_v4(v4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 23) return 0;
  const bool protocol = data[0] & 2;
  const bool with_port = data[0] & 4;
  const boost::asio::ip::address address = address_of(data + 1, data[0] & 1);
  const uint16_t port = static_cast<uint16_t>(data[21] << 8 | data[22]);
  const std::string tcp =
      net2::detail::ip::format_endpoint(boost::asio::ip::tcp::endpoint(address, port), protocol, false, with_port);
  const std::string udp =
      net2::detail::ip::format_endpoint(boost::asio::ip::udp::endpoint(address, port), protocol, false, with_port);
  fuzz_n::check(protocol ? tcp.substr(4) == udp.substr(4) && tcp.compare(0, 4, "tcp/") == 0 : tcp == udp,
                "TCP and UDP texts differ beyond their tag: " + tcp + " " + udp);
  fuzz_n::check(!with_port || tcp.size() > std::to_string(port).size(), "no room for the port in " + tcp);

  const std::string path(reinterpret_cast<const char*>(data + 23), size - 23);
  if (path.size() > 107) return 0;
  const std::string unx = net2::detail::unx::format_endpoint(
      boost::asio::local::stream_protocol::endpoint(path), protocol, true, true);
  const std::string udx = net2::detail::unx::format_endpoint(
      boost::asio::local::datagram_protocol::endpoint(path), protocol, true, true);
  fuzz_n::check(unx == (protocol ? "unx/" : "") + path, "Unix stream text is not the tag and the path");
  fuzz_n::check(udx == (protocol ? "udx/" : "") + path, "Unix datagram text is not the tag and the path");
  return 0;
}
