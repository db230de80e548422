// The client address parser fed arbitrary entries: it gives endpoints of one kind or raises spec_parse_error with one
// of its texts, or the system error of a too long Unix path, never anything else. Host names only ever reach a
// closed port on loopback.

#include <boost/system/system_error.hpp>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/local_lookups.h"
#include "net2/address_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = fuzz_n::keep_lookups_local();
  (void)ready;
  try {
    const std::vector<net2::detail::endpoints_variant> endpoints = net2::parse_client_spec(fuzz_n::text_of(data, size));
    for (const net2::detail::endpoints_variant& e : endpoints) {
      fuzz_n::check(e.which() == endpoints.front().which(), "endpoints of two kinds from one entry");
    }
  } catch (const net2::spec_parse_error_shell_t& e) {
    fuzz_n::expect_documented(e, {"unknown protocol name ", "there is no trailing bracket in ipv6 spec",
                                  "there is no separator between name and port in ipv6 spec", "unable to resolve \""});
  } catch (const boost::system::system_error& e) {
    fuzz_n::check(e.code() == boost::system::errc::filename_too_long, std::string("undocumented error: ") + e.what());
  }
  return 0;
}
