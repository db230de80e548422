#pragma once

// Process-wide set-up of the network library and the text constants its HTTP
// and URL code shares. c-ares and libcurl are initialised during static
// initialisation, before main, and cleaned up at exit, together with the DNS
// cache; nothing needs a call.

#include <memory>
#include <string>

#include "kern/lstr.h"

namespace net_n {

// Keeps the library set up: the clean-up at exit runs only once every hold is
// let go, on the thread that lets go last. A thread that the process's exit
// may overtake (a name lookup left to end on its own) takes one before it
// starts and keeps it for its whole run, so that it never meets a resolver
// library or a DNS cache that the exit has torn down.
typedef std::shared_ptr<const void> library_hold_t;
library_hold_t hold_library();

extern const lstr_t lstr_CRLF;             // "\r\n", used as a set
extern const lstr_t lstr_HTTP;             // "HTTP/", the status-line prefix
extern const lstr_t lstr_Identity;         // "IDENTITY"
extern const lstr_t lstr_LWS;              // space, tab, line feed, carriage return
extern const lstr_t lstr_Proto;            // "http://"
extern const lstr_t lstr_TrEnc;            // "Transfer-Encoding"
extern const lstr_t lstr_form_urlencoded; // "application/x-www-form-urlencoded"

} // namespace net_n

namespace dns {
namespace debug {

// True when the environment held DIVODU_DEBUG_DNS (any value) at start-up.
extern bool g_dns_debug;

} // namespace debug
} // namespace dns

// The network library's banner, of the support module's form: "Quelt Network Layer  Build ... (Linux/x86)".
const std::string& network_banner();
