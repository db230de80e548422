/*
 * Cuts address specs at their separators and hands the pieces to compile-time chains that choose a
 * protocol or family by name. Client and datagram entries are split at the first '/'. A server
 * spec, given as text or as pairs, becomes a list of trimmed pairs, and both forms end in the same
 * family chain.
 */
#include "net2/address_parser.h"

#include <boost/algorithm/string/trim.hpp>

#include "kern/callstack.h"
#include "net2/detail/address_parser.h"

namespace net2 {

std::vector<detail::endpoints_variant> parse_client_spec(const std::string& entry) {
  KERN_CATCH_POINT();
  const std::string::size_type slash = entry.find('/');
  if (slash == std::string::npos) return detail::as_variants(detail::ip::traits::parse_client_stream_spec(entry));
  // Later slashes stay in the address: "unx//tmp/a" gives "unx" and "/tmp/a".
  return detail::protocol_chain::do_match(entry.substr(0, slash), entry.substr(slash + 1));
}

namespace {

bool is_blank(char c) { return c == ' '; }

std::string trimmed(const std::string& text) { return boost::algorithm::trim_copy_if(text, is_blank); }

// name "(" value ")" [ignored]
std::pair<std::string, std::string> property_of(const std::string& clause) {
  KERN_CATCH_POINT();
  const std::string::size_type open = clause.find('(');
  // A missing '(' makes close npos as well, so one test below covers both braces.
  const std::string::size_type close = open == std::string::npos ? open : clause.find(')', open + 1);
  if (close == std::string::npos) {
    KERN_RAISE(spec_parse_error, "there is no opening or closing brace in clause '%s'", clause.c_str());
  }
  return {trimmed(clause.substr(0, open)), trimmed(clause.substr(open + 1, close - open - 1))};
}

}  // namespace

detail::server_descriptors_variant parse_server_spec(const std::string& spec) {
  KERN_CATCH_POINT();
  if (spec.empty()) KERN_RAISE(spec_parse_error, "empty server spec");
  spec_t properties;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type comma = spec.find(',', start);
    // After the last comma the count is npos and takes the rest. A trailing comma leaves an empty
    // clause, which property_of rejects.
    properties.push_back(property_of(spec.substr(start, comma == std::string::npos ? comma : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return detail::family_chain::do_match(properties);
}

detail::server_descriptors_variant parse_server_spec(const spec_t& spec) {
  KERN_CATCH_POINT();
  if (spec.empty()) KERN_RAISE(spec_parse_error, "empty server spec");
  spec_t properties;
  for (const spec_t::value_type& pair : spec) {
    properties.emplace_back(trimmed(pair.first), trimmed(pair.second));
    // The family chain looks at the front pair alone. The swap sends the old front to the back:
    // port, name, ip becomes ip, name, port.
    if (properties.size() > 1 && properties.back().first == "ip") std::swap(properties.front(), properties.back());
  }
  return detail::family_chain::do_match(properties);
}

detail::discovery_descriptors_variant parse_dg_server_spec(const std::string& spec) {
  KERN_CATCH_POINT();
  const std::string::size_type slash = spec.find('/');
  if (slash == std::string::npos) return detail::ip::traits::parse_dg_server_spec(spec);
  return detail::dg_protocol_chain::do_match(spec.substr(0, slash), spec.substr(slash + 1));
}

}  // namespace net2
