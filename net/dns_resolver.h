#pragma once

// Name resolution: numeric address text in both directions, forward lookups of
// every IPv4 or IPv6 address of a host, reverse lookups of one address. Each
// lookup runs its own c-ares channel on the calling thread and blocks it for
// the whole exchange; with a process cache (dns_cache.h) answers are taken
// from and stored there. Every resolution that reaches c-ares is timed, logged
// and counted.
//
// IPv4 text is unbracketed; IPv6 text, or a host name to be resolved to IPv6
// addresses, is always written in square brackets: "[addr]", "[addr%scope]" or
// "[name]".
//
// Failures raise the DNS family of dns_channel.h or network_exception; a list
// is never returned together with an error. Returned lists may be shared with
// the cache and other callers: treat them as read-only.

#include "kern/atomic.h"
#include "kern/timestamp.h"
#include "net/dns_channel.h"

#include <netinet/in.h>

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

typedef boost::shared_ptr<std::vector<in_addr>> sh_ip4_list_t;
typedef boost::shared_ptr<std::vector<dns::ip6pp_t>> sh_ip6_list_t;

// 0 when parse_ip4 accepts the text, else -1.
int dns_inet_aton(const char* text, in_addr* out);
// 0 when the bracketed text is a numeric IPv6 address, -1 when it is not; raises as dns::dinet6_aton does.
int dns_inet6_aton(const char* text, in6_addr* out, int* scope);

namespace dns {

namespace resolver {

extern atomic64_t g_count; // timed resolutions
extern atomic64_t g_ms;    // their total duration in whole milliseconds

// Logs "[DNS] Total N calls, M ms average time" at level 3; the gap is not used.
void log_stat(timegap_t);

} // namespace resolver

// Times one resolution; at its end logs the time at level 12 and counts it.
class resolve_timer_t {
public:
    explicit resolve_timer_t(const std::string& label);
    ~resolve_timer_t();
    resolve_timer_t(const resolve_timer_t&) = delete;
    resolve_timer_t& operator=(const resolve_timer_t&) = delete;

private:
    std::string label;
    timestamp_t start;
};

// Parses "[addr]" or "[addr%scope]". False when the address is not numeric
// IPv6. Raises network_exception for text without brackets and
// utils::invalid_scopedid_exception for a scope that is neither an interface
// (link-local addresses only) nor a number. A null scope ignores any scope part.
bool dinet6_aton(const char* text, in6_addr& out, int* scope);

namespace utils {

sh_result_t rez_name_ip4(const char* name, std::vector<in_addr>& out);
sh_result_t rez_name_ip6(std::string name, std::vector<ip6pp_t>& out);
// name holds at least 1025 bytes.
sh_result_t rez_ip4_name(in_addr address, char* name);
// mapped is set for an IPv4-mapped address and left unchanged otherwise.
sh_result_t rez_ip6_name(in6_addr address, int scope, char* name, bool& mapped);

} // namespace utils

// Every IPv4 address of the host; numeric text gives its own address without traffic.
sh_ip4_list_t resolve_name0(const char* host);
// The first of them; utils::empty_answer_exception when there is none.
in_addr resolve_name(const char* host);
// The address of numeric text, else resolve_name of the text.
in_addr dinet_aton(const char* text);
// Every IPv6 address, with its scope, of the bracketed host text.
sh_ip6_list_t resolve_name_ex0(const char* host);
in6_addr resolve_name_ex(const char* host, int* scope);
in6_addr dinet6_aton_ex(const char* text, int* scope);
in6_addr dinet6_aton(const char* text);

// The host name of an address, at most size - 1 characters, always terminated;
// size is at least 1. An IPv6 name comes back in square brackets unless the
// address is IPv4-mapped.
char* resolve_addr(in_addr address, char* buffer, size_t size);
char* resolve_addr(in6_addr address, char* buffer, size_t size, int scope);
// By the family of the socket address: an AF_INET6 one must be a whole
// sockaddr_in6 and is looked up with scope 0. Raises network_exception for
// families other than IPv4 and IPv6.
char* resolve_addr(const sockaddr_in& address, char* buffer, size_t size);

} // namespace dns
