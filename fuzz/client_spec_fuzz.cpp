// The client spec parser fed arbitrary entries: it gives endpoints or raises spec_parse_error or the system error
// of a too long Unix path, never anything else. Host names only ever reach a closed port on loopback.

#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/dns_channel.h"
#include "net2/spec_parser.h"

namespace {

bool keep_lookups_local() {
  setenv("CARES_HOSTS", "/dev/null", 1);
  dns::resolver::set_servers("127.0.0.1:9");
  dns::resolver::set_timeout(1, 1);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = keep_lookups_local();
  (void)ready;
  const std::string entry(reinterpret_cast<const char*>(data), size);
  try {
    net2::parse_client_spec(entry);
  } catch (const net2::spec_parse_error_shell_t&) {
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::system::errc::filename_too_long) std::abort();
  }
  return 0;
}
