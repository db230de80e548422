#include "net/net_init.h"

#include "net/dns_cache.h"

#include <ares.h>
#include <curl/curl.h>

#include <cstdlib>

namespace dns {
namespace debug {

bool g_dns_debug = false;

} // namespace debug
} // namespace dns

namespace dns {

// Never destroyed: a lookup holding the library may read it after the exit's
// clean-up of static objects. The cache it points to goes with the library.
boost::shared_ptr<cache_t>& sh_cache = *new boost::shared_ptr<cache_t>;

} // namespace dns

namespace {

// Made on the single thread of static initialisation, before any other thread
// exists.
struct net_library_t {
    net_library_t()
    {
        dns::debug::g_dns_debug = std::getenv("DIVODU_DEBUG_DNS") != nullptr;
        ares_library_init(ARES_LIB_INIT_ALL);
        curl_global_init(CURL_GLOBAL_ALL);
    }

    ~net_library_t()
    {
        boost::atomic_store(&dns::sh_cache, boost::shared_ptr<dns::cache_t>());
        curl_global_cleanup();
        ares_library_cleanup();
    }
};

// The process's own hold, let go at exit.
const std::shared_ptr<const net_library_t> library = std::make_shared<const net_library_t>();

} // namespace

namespace net_n {

library_hold_t hold_library()
{
    return library;
}

} // namespace net_n

namespace net_n {

const lstr_t lstr_CRLF(2, "\r\n");
const lstr_t lstr_HTTP(5, "HTTP/");
const lstr_t lstr_Identity(8, "IDENTITY");
const lstr_t lstr_LWS(4, " \t\n\r");
const lstr_t lstr_Proto(7, "http://");
const lstr_t lstr_TrEnc(17, "Transfer-Encoding");
const lstr_t lstr_form_urlencoded(33, "application/x-www-form-urlencoded");

} // namespace net_n

const std::string& network_banner()
{
    static const std::string banner = std::string("Quelt Network Layer  Build 9.00.0.201310220 (") + "Linux" + "/x86)";
    return banner;
}
