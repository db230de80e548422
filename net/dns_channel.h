#pragma once

// The bottom of the DNS resolver: process-wide resolver settings, one c-ares
// channel per lookup driven to completion on the calling thread, the lookup
// result and the DNS error family.

#include "kern/amtypes.h"
#include "kern/atomic.h"
#include "kern/exception.h"
#include "net/net_exception.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <ares.h>
#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

namespace dns {

// One IPv6 answer; scope is the interface index, 0 when none.
struct ip6pp_t {
    in6_addr addr;
    d_int32_t scope;
};

// A lookup's outcome: success when text is empty and timed_out is false.
struct result_t {
    std::string text;
    bool timed_out = false;
};
typedef boost::shared_ptr<result_t> sh_result_t;

namespace utils {

KERN_DECLARE_EXCEPTION(dns_exception, network_exception);
KERN_DECLARE_EXCEPTION(dns_timeout_exception, dns_exception);
KERN_DECLARE_EXCEPTION(empty_answer_exception, dns_exception);
KERN_DECLARE_EXCEPTION(invalid_scopedid_exception, dns_exception);

} // namespace utils
} // namespace dns

KERN_DECLARE_EXCEPTION(host_not_found_exception, network_exception);

namespace dns {
namespace resolver {

// Read by every channel creation. set_servers and set_domains must only be
// called while no lookup runs; set_timeout may be called at any time. The
// server list is never destroyed, since a lookup that outlives the process's
// exit may still read it (net_init.h).
extern atomic32_t g_seconds;
extern atomic32_t g_tries;
extern std::string& g_csvlist;
extern char** g_domains;
extern int g_domains_num;

const std::string& get_servers();
// Comma-separated numeric addresses, each optionally with ":port"; empty uses the system's servers.
void set_servers(const std::string& list);
// 0 gives the defaults (5 seconds, 3 tries).
void set_timeout(unsigned int seconds, unsigned int tries);
// The array is not copied and must outlive every lookup; null or a count of 0 clears the list.
void set_domains(char** domains, int count);

} // namespace resolver

namespace utils {

// One c-ares channel serving exactly one query on the calling thread. A
// failure to create or configure the channel never raises: it is kept in status.
class cares_t {
public:
    cares_t();
    ~cares_t();
    cares_t(const cares_t&) = delete;
    cares_t& operator=(const cares_t&) = delete;

    // The c-ares status of each query; ARES_ECANCELLED when its callback never ran.
    int gethostbyname(const char* name, std::vector<in_addr>& out, int& family);
    int gethostbyname(const char* name, std::vector<ip6pp_t>& out, int& family);
    // name holds at least 1025 bytes.
    int getnameinfo(const sockaddr* address, char* name);

    sh_result_t retcode(int rc, const char* operation);

    int status() const { return status_; }

    // Drives the channel until the query's callback has run or the channel has
    // nothing left to wait for. False when the lookup's overall deadline
    // passed first: the query is then cancelled and reads as a time-out.
    bool do_query(const int& callback_status);

private:
    ares_channel channel_ = nullptr;
    int status_ = 0;
    bool created_ = false;
    unsigned int seconds_ = 5;
    unsigned int tries_ = 3;
};

} // namespace utils

// Returns for a successful result; raises dns_timeout_exception for a time-out
// and host_not_found_exception for an error text, with format filled by the
// subject and the reason.
void raise_if(const sh_result_t& result, const char* format, const std::string& subject);

} // namespace dns
