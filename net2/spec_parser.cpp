/*
 * Routes an address entry by its first slash: without one it is parsed as a stream address,
 * otherwise the protocol chain matches the prefix.
 */
#include "net2/spec_parser.h"

#include "kern/callstack.h"
#include "net2/detail/spec_parser.h"

namespace net2 {

std::vector<detail::endpoints_variant> parse_client_spec(const std::string& entry) {
  KERN_CATCH_POINT();
  // Later slashes stay in the address: "unx//tmp/a" splits into "unx" and "/tmp/a".
  const std::string::size_type slash = entry.find('/');
  if (slash == std::string::npos) return detail::as_variants(detail::ip::traits::parse_client_stream_spec(entry));
  return detail::protocol_chain::do_match(entry.substr(0, slash), entry.substr(slash + 1));
}

}  // namespace net2
