#pragma once

// The chains of the address and server spec parsers. The client chain: each link tries one address family's two protocol names
// (stream, datagram) and hands the entry on; the terminal link rejects every name.

#include <string>
#include <vector>

#include "kern/callstack.h"
#include "net2/detail/endpoints.h"
#include "net2/detail/ip.h"
#include "net2/detail/unix.h"
#include "net2/address_parser.h"

namespace net2 {
namespace detail {

template <class endpoint_t>
std::vector<endpoints_variant> as_variants(const std::vector<endpoint_t>& endpoints) {
  return std::vector<endpoints_variant>(endpoints.begin(), endpoints.end());
}

template <class current_t, class next_t>
struct match_protocol_name {
  static std::vector<endpoints_variant> do_match(const std::string& protocol, const std::string& tail) {
    KERN_CATCH_POINT();
    if (protocol == current_t::stream_name()) return as_variants(current_t::parse_client_stream_spec(tail));
    if (protocol == current_t::datagram_name()) return as_variants(current_t::parse_client_datagram_spec(tail));
    return next_t::do_match(protocol, tail);
  }
};

template <>
struct match_protocol_name<void, void> {
  static std::vector<endpoints_variant> do_match(const std::string& protocol, const std::string&) {
    KERN_RAISE(spec_parse_error, "unknown protocol name %s", protocol.c_str());
  }
};

typedef match_protocol_name<ip::traits, match_protocol_name<unx::traits, match_protocol_name<void, void>>>
    protocol_chain;

// The family chain of the server spec parser: the first property's name picks the family.
template <class current_t, class next_t>
struct match_family_name {
  static server_descriptors_variant do_match(const spec_t& properties) {
    KERN_CATCH_POINT();
    if (properties.front().first == current_t::family_name()) return current_t::parse_server_spec(properties);
    return next_t::do_match(properties);
  }
};

template <>
struct match_family_name<void, void> {
  static server_descriptors_variant do_match(const spec_t& properties) {
    KERN_RAISE(spec_parse_error, "unknown protocol family name %s", properties.front().first.c_str());
  }
};

typedef match_family_name<ip::traits, match_family_name<unx::traits, match_family_name<void, void>>> family_chain;

// The protocol chain of the datagram server spec parser: a family's datagram name parses, its stream name is
// refused.
template <class current_t, class next_t>
struct match_dg_protocol_name {
  static discovery_descriptors_variant do_match(const std::string& protocol, const std::string& tail) {
    KERN_CATCH_POINT();
    if (protocol == current_t::datagram_name()) return current_t::parse_dg_server_spec(tail);
    if (protocol == current_t::stream_name()) {
      KERN_RAISE(spec_parse_error, "stream protocol %s in datagram server spec", protocol.c_str());
    }
    return next_t::do_match(protocol, tail);
  }
};

template <>
struct match_dg_protocol_name<void, void> {
  static discovery_descriptors_variant do_match(const std::string& protocol, const std::string&) {
    KERN_RAISE(spec_parse_error, "unknown protocol name %s", protocol.c_str());
  }
};

typedef match_dg_protocol_name<ip::traits, match_dg_protocol_name<unx::traits, match_dg_protocol_name<void, void>>>
    dg_protocol_chain;

}  // namespace detail
}  // namespace net2
