// The client spec parser fed arbitrary entries: it gives endpoints of one kind or raises spec_parse_error with one
// of its texts, or the system error of a too long Unix path, never anything else. Host names only ever reach a
// closed port on loopback.

#include <boost/system/system_error.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "net/dns_channel.h"
#include "net2/address_parser.h"

namespace {

bool keep_lookups_local() {
  setenv("CARES_HOSTS", "/dev/null", 1);
  dns::resolver::set_servers("127.0.0.1:9");
  dns::resolver::set_timeout(1, 1);
  fuzz_n::log_everything_to_null();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = keep_lookups_local();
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
