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
#include <vector>

#include "kern/exception.h"
#include "net2/detail/endpoints.h"

namespace net2 {

KERN_DECLARE_EXCEPTION(spec_parse_error, d_exception_t);

// Raises spec_parse_error ("unknown protocol name %s", "there is no trailing bracket in ipv6 spec", "there is no
// separator between name and port in ipv6 spec", "unable to resolve "%s:%s" because of %s"), or the system error
// ENAMETOOLONG for a Unix path over 107 bytes. Never returns a partial list.
std::vector<detail::endpoints_variant> parse_client_spec(const std::string& entry);

}  // namespace net2
