// Endpoint text of arbitrary endpoints: a flags byte, 16 address bytes, a scope, a port and the rest as a Unix path.
// Names only: the resolve flag is never set, so nothing leaves the process. The TCP and UDP texts differ only in
// their tag, and a Unix text is the tag and the path. The full text (tag, address and port) parses back through the
// client address parser into the very endpoint it was made from; an IPv6 address goes in brackets there, as that
// parser wants it.

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/local_lookups.h"
#include "net2/address_parser.h"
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

// The entry parses into exactly the one endpoint.
template <class endpoint_t>
void check_parses_back(const std::string& entry, const endpoint_t& endpoint) {
  std::vector<net2::detail::endpoints_variant> parsed;
  try {
    parsed = net2::parse_client_spec(entry);
  } catch (const std::exception& e) {
    fuzz_n::finding("formatted endpoint " + entry + " does not parse back: " + e.what());
  }
  fuzz_n::check(parsed.size() == 1, "formatted endpoint " + entry + " parses into " + std::to_string(parsed.size()) +
                                        " endpoints");
  const endpoint_t* back = boost::get<endpoint_t>(&parsed.front());
  fuzz_n::check(back != nullptr && *back == endpoint, "formatted endpoint " + entry + " parses back otherwise");
}

// "tcp/<address>:<port>" with the address in brackets.
std::string bracketed(const std::string& text) {
  const size_t colon = text.rfind(':');
  return "tcp/[" + text.substr(4, colon - 4) + "]" + text.substr(colon);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = fuzz_n::keep_lookups_local();
  (void)ready;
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
  // The resolver keeps a scope id as an int: a larger one is printed but cannot be read back (left to the DNS
  // library's owners).
  const boost::asio::ip::tcp::endpoint stream(address, port);
  const bool readable_scope = !address.is_v6() || address.to_v6().scope_id() <= 0x7fffffffu;
  const std::string full = net2::detail::ip::format_endpoint(stream, true, false, true);
  if (readable_scope) check_parses_back(address.is_v6() ? bracketed(full) : full, stream);

  const std::string path(reinterpret_cast<const char*>(data + 23), size - 23);
  if (path.size() > 107) return 0;
  const std::string unx = net2::detail::unx::format_endpoint(
      boost::asio::local::stream_protocol::endpoint(path), protocol, true, true);
  const std::string udx = net2::detail::unx::format_endpoint(
      boost::asio::local::datagram_protocol::endpoint(path), protocol, true, true);
  fuzz_n::check(unx == (protocol ? "unx/" : "") + path, "Unix stream text is not the tag and the path");
  fuzz_n::check(udx == (protocol ? "udx/" : "") + path, "Unix datagram text is not the tag and the path");
  if (!path.empty()) {
    check_parses_back(net2::detail::unx::format_endpoint(boost::asio::local::stream_protocol::endpoint(path), true,
                                                         true, true),
                      boost::asio::local::stream_protocol::endpoint(path));
  }
  return 0;
}
