#pragma once

// One entry of a client address spec, turned into endpoints of one kind.
//
//   entry     = [protocol "/"] address      protocol: "tcp" (also none), "udp", "unx", "udx"; case matters
//   IP        = host [":" port [":" ignored]] | "[" v6-host ["%" scope] "]" [":" port]
//   Unix      = path
//
// A missing host or port comes from 127.0.0.1:2193 ([::1]:2193) for TCP and 231.0.0.1:2193
// ([ff18::231.0.0.1]:2193) for UDP; a missing path is /tmp/divodu. The port is a decimal number up to 65535 or a
// service name. Host names are resolved during the call (blocking), one endpoint per address in the resolver's
// order. Stateless and re-entrant.

#include <string>
#include <utility>
#include <vector>

#include "kern/exception.h"
#include "net2/detail/endpoints.h"
#include "net2/server_descriptor.h"

namespace net2 {

KERN_DECLARE_EXCEPTION(spec_parse_error, d_exception_t);

// Raises spec_parse_error ("unknown protocol name %s", "there is no trailing bracket in ipv6 spec", "there is no
// separator between name and port in ipv6 spec", "unable to resolve "%s:%s" because of %s"), or the system error
// ENAMETOOLONG for a Unix path over 107 bytes. Never returns a partial list.
std::vector<detail::endpoints_variant> parse_client_spec(const std::string& entry);

// A server spec given ready-made: (name, value) pairs.
typedef std::vector<std::pair<std::string, std::string>> spec_t;

// A server spec: properties "name(value)" separated by commas, the family first ("ip" or "unix"):
//   ip(address)             numeric IPv4, "[IPv6[%scope]]", empty for the wildcard
//   port(number)            2193 when absent
//   name(text)              "rizir" when absent
//   discovery(yes|no)       answer discovery datagrams on the stream endpoint's address and port, as UDP
//   multicast(yes|no)       join a group: multicast-group, else 231.0.0.1 (ff18::231.0.0.1 for an IPv6 ip)
//   multicast-group(address)
//   unix(path)              /tmp/divodu when empty
// Blanks around names and values are dropped. Raises spec_parse_error for every malformed spec; a port that is
// not a 16-bit number raises boost::bad_lexical_cast, a bad scope network_exception, a Unix path over 107 bytes
// the system error ENAMETOOLONG. Nothing is resolved: addresses are numeric.
detail::server_descriptors_variant parse_server_spec(const std::string& spec);
// The same from pairs; an "ip" pair is moved to the front, so the family need not come first.
detail::server_descriptors_variant parse_server_spec(const spec_t& spec);

// A datagram server spec: "udp/group-local" (or without "udp/"), each part an address of a udp entry of the client
// spec (resolved during the call), or "udx/path". A multicast address alone is the group, received on the
// wildcard address of its family with the group's port; a unicast one alone is the local endpoint.
detail::discovery_descriptors_variant parse_dg_server_spec(const std::string& spec);

}  // namespace net2
