#include "net2/detail/ip.h"

#include <cstring>

#include "kern/callstack.h"
#include "kern/exception.h"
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

}  // namespace ip
}  // namespace detail
}  // namespace net2
