/*
 * Resolves host names to IPv4 or IPv6 addresses and addresses back to names, in two layers. The
 * lower layer, the rez_ functions, answers numeric text and localhost itself and gives other names
 * to a cares_t made for that one query, reporting the query's failure as a result_t. The upper
 * layer asks the process cache first, runs the lower layer under a resolve_timer_t on a miss,
 * hands the outcome to the cache and only then lets raise_if turn a failed result into an
 * exception. Lookups share the cache and the two atomic counters, which the timer feeds and
 * log_stat reads.
 */
#include "net/dns_resolver.h"

#include "kern/exception.h"
#include "kern/lstr.h"
#include "kern/text.h"
#include "net/addr_text.h"
#include "net/dns_cache.h"
#include "net/net_log.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>

#include <climits>
#include <cstring>

namespace {

// Both formats take the subject first and the reason second, the order raise_if and the
// empty-answer raises rely on.
const char* const forward_failure = "cannot resolve address of host \"%s\"  because of %s";
const char* const reverse_failure = "cannot resolve name of host \"%s\" because of %s";

dns::sh_result_t success()
{
    return dns::sh_result_t(new dns::result_t);
}

// The text must not be empty, since a result with empty text and no time-out reads as a success.
dns::sh_result_t failure(const char* text)
{
    dns::sh_result_t result(new dns::result_t);
    result->text = text;
    return result;
}

// A scope written as a number; anything else raises invalid_scopedid_exception.
int numeric_scope(const char* text, const std::string& scope_part)
{
    try {
        const d_uint32_t value = lstr_t(scope_part).toul(10);
        // The scope is kept in an int, so 2147483648 and above are refused. Raising inside the try
        // gives such a number the same invalid_scopedid_exception as text that is no number.
        if (value > static_cast<d_uint32_t>(INT_MAX))
            KERN_RAISE(number_format_exception, "scanned number \"%s\" out of range", scope_part.c_str());
        return static_cast<int>(value);
    } catch (const std::exception& e) {
        KERN_RAISE(dns::utils::invalid_scopedid_exception,
                   "invalid interface/scoped ID in IPv6 address \"%s\" because of no such interface and \"%s\" is "
                   "not a number because of %s",
                   text, scope_part.c_str(), e.what());
    }
}

// "localhost" is the loopback address by definition and is never asked of c-ares: the library's address query
// leaks a little on every lookup of it, which a reconnect loop to localhost would turn into steady growth.
bool is_localhost(const char* name)
{
    return strcasecmp(name, "localhost") == 0;
}

// Cuts a long name to fit and always terminates it: with size 5, "example" becomes "exam". With
// size 0 nothing is written, since size - 1 would wrap round to a huge length.
void copy_name(const char* name, char* buffer, size_t size)
{
    if (size == 0)
        return;
    const size_t length = strnlen(name, size - 1);
    std::memcpy(buffer, name, length);
    buffer[length] = '\0';
}

std::string ip4_text(in_addr address)
{
    std::string text;
    append_ip4(address.s_addr, text, true);
    return text;
}

std::string ip6_text(const in6_addr& address, int scope)
{
    std::string text;
    append_ip6(address, scope, text);
    return text;
}

} // namespace

int dns_inet_aton(const char* text, in_addr* out)
{
    return parse_ip4(text, *out) ? 0 : -1;
}

int dns_inet6_aton(const char* text, in6_addr* out, int* scope)
{
    return dns::dinet6_aton(text, *out, scope) ? 0 : -1;
}

namespace dns {

namespace resolver {

atomic64_t g_count(0);
atomic64_t g_ms(0);

void log_stat(timegap_t)
{
    KERN_CATCH_POINT();
    // Swapping 0 for 0 never changes the counter, so the call serves as an atomic read.
    const d_uint64_t count = static_cast<d_uint64_t>(g_count.cas(0, 0));
    if (!net_n::log_enabled(3))
        return;
    // Read apart from the count, so a lookup that ends in between can shift the average a little.
    // A count of 0 is divided by 1 below, and the average is cut to whole milliseconds: 10 ms over
    // 3 calls logs 3.
    const d_uint64_t total = static_cast<d_uint64_t>(g_ms.cas(0, 0));
    net_n::log_line(3, "[DNS] Total %s calls, %s ms average time", std::to_string(count).c_str(),
                    std::to_string(total / (count == 0 ? 1 : count)).c_str());
}

} // namespace resolver

// start is left to its default constructor, which takes the current time just as timestamp_t()
// does in the destructor.
resolve_timer_t::resolve_timer_t(const std::string& text)
    : label(text)
{
}

// Runs on every way out of the resolving function, so a lookup that ends in an exception is logged
// and counted too.
resolve_timer_t::~resolve_timer_t()
{
    const timegap_t elapsed = timestamp_t() - start;
    if (net_n::log_enabled(12))
        net_n::log_line(12, "[DNS] Resolve \"%s\" time is %s", label.c_str(), elapsed_time(elapsed).c_str());
    resolver::g_count.fetch_add(1);
    resolver::g_ms.fetch_add(elapsed.get(timegap_t::millisecond, 0));
}

bool dinet6_aton(const char* text, in6_addr& out, int* scope)
{
    KERN_CATCH_POINT();
    const size_t length = std::strlen(text);
    // The length test comes first: it keeps text[length - 1] inside the text when it is empty and
    // keeps length - 2 below from wrapping for a lone "[". The text "[]" passes and then fails as
    // an address, giving false.
    if (length <= 1 || text[0] != '[' || text[length - 1] != ']')
        KERN_RAISE(network_exception, "invalid IPv6 address format \"%.*s\"", static_cast<int>(length), text);
    const std::string inner(text + 1, length - 2);
    const size_t percent = inner.find('%');
    // Without a '%' percent is npos, and substr then takes the whole inner text.
    const std::string address_part = inner.substr(0, percent);
    if (inet_pton(AF_INET6, address_part.c_str(), &out) != 1)
        return false;
    if (scope == nullptr)
        return true;
    if (percent == std::string::npos) {
        *scope = 0;
        return true;
    }
    // An interface name is tried first, then a number. "[fe80::1%eth0]" gives the index of eth0;
    // "[fe80::1%7]" gives 7 when no interface is called "7"; "[2001:db8::1%eth0]" raises, since
    // that address is not link-local and "eth0" is not a number. By now out already holds the
    // address, even if the scope raises.
    const std::string scope_part = inner.substr(percent + 1);
    const unsigned index = is_link_local(out) ? if_nametoindex(scope_part.c_str()) : 0;
    *scope = index != 0 && index <= static_cast<unsigned>(INT_MAX) ? static_cast<int>(index)
                                                                   : numeric_scope(text, scope_part);
    return true;
}

namespace utils {

// Tries the cheap answers first: numeric text, then localhost, and only then a query. Addresses
// are appended to out, which is not cleared here.
sh_result_t rez_name_ip4(const char* name, std::vector<in_addr>& out)
{
    KERN_CATCH_POINT();
    in_addr numeric;
    if (parse_ip4(name, numeric)) {
        out.push_back(numeric);
        return success();
    }
    if (is_localhost(name)) {
        numeric.s_addr = htonl(INADDR_LOOPBACK);
        out.push_back(numeric);
        return success();
    }
    cares_t channel;
    if (channel.status() != ARES_SUCCESS)
        return failure(ares_strerror(channel.status()));
    int family = 0;
    const int rc = channel.gethostbyname(name, out, family);
    if (rc != ARES_SUCCESS)
        return channel.retcode(rc, "gethostbyname");
    // A success status is not enough: the family reported with the answer must also be the one
    // asked for.
    return family == AF_INET ? success() : failure("Returned address is not IPv4 one");
}

sh_result_t rez_name_ip6(std::string name, std::vector<ip6pp_t>& out)
{
    KERN_CATCH_POINT();
    ip6pp_t numeric;
    numeric.scope = 0;
    if (dinet6_aton(name.c_str(), numeric.addr, &numeric.scope)) {
        out.push_back(numeric);
        return success();
    }
    // dinet6_aton has raised for text without both brackets, so name holds at least two characters
    // here and the subtraction cannot wrap. Only the brackets go; a '%' part stays in the name
    // that is looked up.
    const std::string inner = name.substr(1, name.size() - 2);
    if (is_localhost(inner.c_str())) {
        numeric.addr = in6addr_loopback;
        numeric.scope = 0;
        out.push_back(numeric);
        return success();
    }
    cares_t channel;
    if (channel.status() != ARES_SUCCESS)
        return failure(ares_strerror(channel.status()));
    int family = 0;
    const int rc = channel.gethostbyname(inner.c_str(), out, family);
    if (rc != ARES_SUCCESS)
        return channel.retcode(rc, "gethostbyname6");
    return family == AF_INET6 ? success() : failure("Returned address is not IPv6 one");
}

sh_result_t rez_ip4_name(in_addr address, char* name)
{
    KERN_CATCH_POINT();
    cares_t channel;
    if (channel.status() != ARES_SUCCESS)
        return failure(ares_strerror(channel.status()));
    sockaddr_in socket_address = {};
    socket_address.sin_family = AF_INET;
    socket_address.sin_addr = address;
    const int rc = channel.getnameinfo(reinterpret_cast<const sockaddr*>(&socket_address), name);
    // The status goes through retcode even on success, unlike in the forward lookups, which call
    // it only for failures.
    return channel.retcode(rc, "getnameinfo");
}

sh_result_t rez_ip6_name(in6_addr address, int scope, char* name, bool& mapped)
{
    KERN_CATCH_POINT();
    cares_t channel;
    if (channel.status() != ARES_SUCCESS)
        return failure(ares_strerror(channel.status()));
    sockaddr_in6 socket_address = {};
    socket_address.sin6_family = AF_INET6;
    socket_address.sin6_addr = address;
    socket_address.sin6_scope_id = static_cast<uint32_t>(scope);
    // Set before the query and so even when it fails; resolve_addr looks at it only after a
    // success.
    if (IN6_IS_ADDR_V4MAPPED(&address))
        mapped = true;
    const int rc = channel.getnameinfo(reinterpret_cast<const sockaddr*>(&socket_address), name);
    return channel.retcode(rc, "getnameinfo6");
}

} // namespace utils

namespace {

// The forward resolution of both families: the cache first, then a timed lookup whose answer is stored.
template <typename Address, typename Map, typename Lookup>
boost::shared_ptr<std::vector<Address>> resolve_forward(const char* host, Map cache_t::*map, Lookup lookup)
{
    const std::string key(host);
    // Taken once and held, so the read and the later store use the same cache object, which stays
    // alive for the whole lookup.
    const boost::shared_ptr<cache_t> cache = current_cache();
    if (cache) {
        if (const auto entry = ((*cache).*map).get(key)) {
            // An entry carries the result of its lookup, so a stored failure raises again here
            // without a new query.
            raise_if(entry->result, forward_failure, key);
            return entry->value;
        }
    }
    boost::shared_ptr<std::vector<Address>> list(new std::vector<Address>);
    // Started after the cache check, so hits are not counted. Numeric text and localhost are,
    // because the lookup itself answers them.
    resolve_timer_t timer(key);
    const sh_result_t result = lookup(host, *list);
    // Must come before raise_if, or a failed result would never reach the cache. An exception out
    // of the lookup itself, such as the one for missing brackets, skips the store.
    if (cache)
        ((*cache).*map).put(key, list, result);
    raise_if(result, forward_failure, key);
    return list;
}

// The reverse resolution of both families: the cache first, then a timed lookup whose name is stored.
template <typename Key, typename Map, typename Lookup>
char* resolve_reverse(const Key& key, Map cache_t::*map, const std::string& subject, char* buffer, size_t size,
                      Lookup lookup)
{
    const boost::shared_ptr<cache_t> cache = current_cache();
    if (cache) {
        if (const auto entry = ((*cache).*map).get(key)) {
            raise_if(entry->result, reverse_failure, subject);
            copy_name(entry->value->c_str(), buffer, size);
            return buffer;
        }
    }
    resolve_timer_t timer(subject);
    std::string name;
    const sh_result_t result = lookup(name);
    // The whole name is stored, not the cut copy, so a caller with a short buffer does not shorten
    // it for later ones.
    if (cache)
        ((*cache).*map).put(key, boost::shared_ptr<std::string>(new std::string(name)), result);
    raise_if(result, reverse_failure, subject);
    copy_name(name.c_str(), buffer, size);
    return buffer;
}

} // namespace

sh_ip4_list_t resolve_name0(const char* host)
{
    KERN_CATCH_POINT();
    // The member pointer picks the cache map and the function the lookup; the rest is common to
    // both families.
    return resolve_forward<in_addr>(host, &cache_t::name_ip4, utils::rez_name_ip4);
}

sh_ip6_list_t resolve_name_ex0(const char* host)
{
    KERN_CATCH_POINT();
    return resolve_forward<ip6pp_t>(host, &cache_t::name_ip6, utils::rez_name_ip6);
}

in_addr resolve_name(const char* host)
{
    KERN_CATCH_POINT();
    const sh_ip4_list_t list = resolve_name0(host);
    // raise_if looks only at the result, so a successful lookup without addresses gets this far,
    // and front() needs at least one element.
    if (list->empty())
        KERN_RAISE(utils::empty_answer_exception, forward_failure, host, "empty answer received");
    return list->front();
}

in6_addr resolve_name_ex(const char* host, int* scope)
{
    KERN_CATCH_POINT();
    const sh_ip6_list_t list = resolve_name_ex0(host);
    if (list->empty())
        KERN_RAISE(utils::empty_answer_exception, forward_failure, host, "empty answer received");
    if (scope != nullptr)
        *scope = list->front().scope;
    return list->front().addr;
}

in_addr dinet_aton(const char* text)
{
    KERN_CATCH_POINT();
    in_addr address;
    return parse_ip4(text, address) ? address : resolve_name(text);
}

in6_addr dinet6_aton_ex(const char* text, int* scope)
{
    KERN_CATCH_POINT();
    in6_addr address;
    // Only bracketed text that is not a numeric address goes on to the lookup: missing brackets or
    // a bad scope raise inside dinet6_aton.
    return dinet6_aton(text, address, scope) ? address : resolve_name_ex(text, scope);
}

in6_addr dinet6_aton(const char* text)
{
    KERN_CATCH_POINT();
    return dinet6_aton_ex(text, nullptr);
}

char* resolve_addr(in_addr address, char* buffer, size_t size)
{
    KERN_CATCH_POINT();
    return resolve_reverse(address, &cache_t::ip4_name, ip4_text(address), buffer, size, [&](std::string& name) {
        // Zero-filled, so the assignment to name finds a terminated string even when the query
        // writes nothing.
        char answer[1026] = {};
        const sh_result_t result = utils::rez_ip4_name(address, answer);
        name = answer;
        return result;
    });
}

char* resolve_addr(in6_addr address, char* buffer, size_t size, int scope)
{
    KERN_CATCH_POINT();
    const ip6pp_t key = {address, scope};
    return resolve_reverse(key, &cache_t::ip6_name, ip6_text(address, scope), buffer, size, [&](std::string& name) {
        char answer[1026] = {};
        bool mapped = false;
        const sh_result_t result = utils::rez_ip6_name(address, scope, answer, mapped);
        // The brackets are added only after a success; otherwise a failure would put "[]" in the
        // cache as a name. The cache holds the finished form, so a hit is copied out as it is.
        if (!result->timed_out && result->text.empty())
            name = mapped ? std::string(answer) : "[" + std::string(answer) + "]";
        return result;
    });
}

char* resolve_addr(const sockaddr_in& address, char* buffer, size_t size)
{
    KERN_CATCH_POINT();
    // The family field lies at the same place in both socket address types, so it can be read
    // before the real type is known.
    if (address.sin_family == AF_INET)
        return resolve_addr(address.sin_addr, buffer, size);
    if (address.sin_family == AF_INET6) {
        sockaddr_in6 ip6;
        std::memcpy(&ip6, &address, sizeof(ip6));
        return resolve_addr(ip6.sin6_addr, buffer, size, 0);
    }
    KERN_RAISE(network_exception, "cannot resolve address to host name because of unknown address family #%u",
               static_cast<unsigned>(address.sin_family));
}

} // namespace dns
