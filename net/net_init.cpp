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

namespace {

void cleanup_cares()
{
    ares_library_cleanup();
}

void cleanup_curl()
{
    curl_global_cleanup();
}

// Runs on the single thread of static initialisation, before any other thread
// exists; the clean-ups run at exit in reverse order of their registration.
struct net_library_init_t {
    net_library_init_t()
    {
        dns::debug::g_dns_debug = std::getenv("DIVODU_DEBUG_DNS") != nullptr;
        ares_library_init(ARES_LIB_INIT_ALL);
        std::atexit(cleanup_cares);
        curl_global_init(CURL_GLOBAL_ALL);
        std::atexit(cleanup_curl);
    }
};

const net_library_init_t net_library_init;

} // namespace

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

namespace dns {

// Defined after the library set-up so that its release at exit comes first.
boost::shared_ptr<cache_t> sh_cache;

} // namespace dns
