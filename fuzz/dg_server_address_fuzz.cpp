// The datagram server address parser fed arbitrary texts: it gives a UDP or Unix datagram descriptor or raises one of
// its documented errors, never anything else. Host names only ever reach a closed port on loopback.

#include <boost/system/system_error.hpp>

#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/local_lookups.h"
#include "net2/address_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = fuzz_n::keep_lookups_local();
  (void)ready;
  try {
    const net2::detail::discovery_descriptors_variant d = net2::parse_dg_server_spec(fuzz_n::text_of(data, size));
    if (const auto* udp = boost::get<net2::detail::udp_discovery_descriptor>(&d)) {
      fuzz_n::check(!udp->m_group || udp->m_group->port() == udp->m_local.port(), "group and local ports differ");
    }
  } catch (const net2::spec_parse_error_shell_t& e) {
    fuzz_n::expect_documented(e, {"unknown protocol name ", "stream protocol ",
                                  "there is no trailing bracket in ipv6 spec",
                                  "there is no separator between name and port in ipv6 spec", "unable to resolve \"",
                                  "no address found for \""});
  } catch (const boost::system::system_error& e) {
    fuzz_n::check(e.code() == boost::system::errc::filename_too_long, std::string("undocumented error: ") + e.what());
  }
  return 0;
}
