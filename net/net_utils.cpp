/*
 * Turns socket addresses into text and wraps the system's socket calls. Raw address bytes go
 * through decode_name, which picks a printer by family, and the two socket name calls feed it
 * through one template. The interface list is taken from the system, filtered, copied into owned
 * entries, freed and then logged. The three waits share one poll loop that runs against a fixed
 * deadline and leaves its cause in errno, so a caller has to read errno before making another
 * call.
 */
#include "net/net_utils.h"

#include "kern/exception.h"
#include "kern/kernel.h"
#include "kern/thread.h"
#include "net/addr_text.h"
#include "net/net_log.h"
#include "net/net_exception.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace net_n {

void print_ip_addr(const sockaddr_in* address, std::string& out, bool, bool with_port)
{
    KERN_CATCH_POINT();
    append_ip4(address->sin_addr.s_addr, out, true);
    if (with_port) {
        out += ':';
        // The port is stored in network order: 443 reads as 0xBB01 on a little-endian host until
        // ntohs turns it back.
        out += std::to_string(ntohs(address->sin_port));
    }
}

void print_ip6_addr(const sockaddr_in6* address, std::string& out, bool, bool with_port)
{
    KERN_CATCH_POINT();
    append_ip6(address->sin6_addr, static_cast<int>(address->sin6_scope_id), out);
    if (with_port) {
        out += ':';
        out += std::to_string(ntohs(address->sin6_port));
    }
}

void print_unx_addr(const sockaddr_un* address, std::string& out, int len)
{
    KERN_CATCH_POINT();
    // The length tells an unnamed address from a named one: with nothing past the family field
    // there is no path byte to look at, so this test must come before sun_path[0] is read.
    const int path_offset = static_cast<int>(offsetof(sockaddr_un, sun_path));
    if (len <= path_offset) {
        out += ":unn:";
        return;
    }
    if (address->sun_path[0] == '\0') {
        out += ":lnx:";
        return;
    }
    // A path that fills sun_path has no closing zero byte, so the scan is bounded by the field and
    // by len. With the path at offset 2, len 10 allows at most 8 path bytes.
    const size_t limit = std::min(sizeof(address->sun_path), static_cast<size_t>(len - path_offset));
    out.append(address->sun_path, strnlen(address->sun_path, limit));
}

int decode_name(const char* address, int len, std::string& out)
{
    KERN_CATCH_POINT();
    // A private, aligned copy: the caller's bytes may sit anywhere.
    sockaddr_storage storage = {};
    // A negative len counts as 0 and a long one is cut to the storage. Fields that a short input
    // does not reach stay zero from the initialisation.
    const size_t length = std::min(sizeof(storage), static_cast<size_t>(std::max(len, 0)));
    std::memcpy(&storage, address, length);
    // Fewer bytes than the family field cannot name a family, so such input takes the default
    // branch and appends "family/#0".
    const int family = length >= sizeof(sa_family_t) ? storage.ss_family : AF_UNSPEC;
    switch (family) {
    case AF_INET:
        print_ip_addr(reinterpret_cast<const sockaddr_in*>(&storage), out, false, true);
        break;
    case AF_INET6:
        print_ip6_addr(reinterpret_cast<const sockaddr_in6*>(&storage), out, false, true);
        break;
    case AF_UNIX:
        // Passes the clipped length, not the caller's len, so the path scan stays within the bytes
        // really copied.
        print_unx_addr(reinterpret_cast<const sockaddr_un*>(&storage), out, static_cast<int>(length));
        break;
    default:
        out += "family/#";
        out += std::to_string(family);
        break;
    }
    return family;
}

namespace {

template <typename Getter>
int get_name(SOCKET s, std::string& out, Getter getter)
{
    sockaddr_storage storage = {};
    socklen_t length = 0;
    const int rc = retry_on_eintr([&] {
        // The call overwrites length with the size of the address, so it has to be set to the full
        // capacity again before a retry.
        length = sizeof(storage);
        return getter(s, reinterpret_cast<sockaddr*>(&storage), &length);
    });
    if (rc != 0)
        return -1;
    return decode_name(reinterpret_cast<const char*>(&storage), static_cast<int>(length), out);
}

} // namespace

int get_my_name(SOCKET s, std::string& out)
{
    KERN_CATCH_POINT();
    return get_name(s, out, ::getsockname);
}

int get_peer_name(SOCKET s, std::string& out)
{
    KERN_CATCH_POINT();
    return get_name(s, out, ::getpeername);
}

unsigned short get_port(const sockaddr_in& address)
{
    KERN_CATCH_POINT();
    // An IPv6 address may be passed as sockaddr_in because both layouts keep the port right after
    // the family field.
    if (address.sin_family != AF_INET && address.sin_family != AF_INET6)
        KERN_RAISE(network_exception, "cannot extract port number because of unknown address family #%u",
                   static_cast<unsigned>(address.sin_family));
    return ntohs(address.sin_port);
}

bool set_nonblock(SOCKET s, const char* tag)
{
    KERN_CATCH_POINT();
    int on = 1;
    if (ioctl(s, FIONBIO, &on) == 0)
        return true;
    // A null tag asks for silence; the caller then has just the result and errno.
    if (tag != nullptr) {
        // Formatting and logging may change errno, so it is held for this block and the caller
        // still sees ioctl's error.
        errno_keeper_t keep_errno;
        log_line(2, "%s Cannot set socket #%04u in non-blocking mode because of %s", tag, static_cast<unsigned>(s),
                 get_last_error().c_str());
    }
    return false;
}

std::string my_host_name()
{
    KERN_CATCH_POINT();
    std::vector<char> name(4096, '\0');
    if (gethostname(name.data(), name.size()) != 0)
        return "localhost";
    // gethostname need not end a truncated name with a zero byte, and the string built below
    // relies on one.
    name.back() = '\0';
    return name[0] != '\0' ? std::string(name.data()) : std::string("localhost");
}

namespace {

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

} // namespace

void url_encode(std::string& out, lstr_t text)
{
    KERN_CATCH_POINT();
    static const char hex[] = "0123456789ABCDEF";
    // Enough when nothing is escaped; each escaped byte needs two more, and the string grows by
    // itself.
    out.reserve(out.size() + text.length);
    for (d_uint32_t i = 0; i < text.length; ++i) {
        // A plain char above 0x7F may be negative, and its shifted value would index outside hex.
        // As unsigned, 0xE9 gives the digits E and 9, so "%E9".
        const unsigned char c = static_cast<unsigned char>(text.data[i]);
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0x0f];
    }
}

namespace {

void getifaddrs_check_family(sa_family_t family)
{
    if (family != 0 && family != AF_INET && family != AF_INET6)
        KERN_RAISE(BUG_exception, "proto family %u not supported", static_cast<unsigned>(family));
}

// A Linux sockaddr carries no length of its own, so the number of bytes to copy follows from the
// family.
socklen_t sockaddr_len(sa_family_t family)
{
    switch (family) {
    case AF_UNSPEC:
        return 0;
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        KERN_RAISE(BUG_exception, "proto family %u not supported", static_cast<unsigned>(family));
    }
}

// Takes the family from the caller, not from the source address. A null source gives an empty
// address, which is how a missing mask or broadcast address is recorded.
void sockaddr_copy(sockaddr_t& to, const sockaddr* from, sa_family_t family)
{
    if (from == nullptr) {
        to.reset(0);
        return;
    }
    to.reset(sockaddr_len(family));
    std::memcpy(to.get(), from, to.length());
    // Stamps the interface address's family on the copy, since sockaddr_text later picks the
    // printer by this field, for masks too.
    if (!to.empty())
        to.get()->sa_family = family;
}

// Needs a non-null ifa_addr of family IPv4 or IPv6, which wanted has checked. Everything is
// copied, so the entry outlives the system list.
ifaddr_t make_entry(const struct ifaddrs& system)
{
    const sa_family_t family = system.ifa_addr->sa_family;
    ifaddr_t entry;
    sockaddr_copy(entry.addr, system.ifa_addr, family);
    if (family == AF_INET6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(entry.addr.get());
        // A link-local IPv6 address is ambiguous without its interface, so a zero scope is
        // replaced with the interface's index.
        if (address->sin6_scope_id == 0)
            address->sin6_scope_id = if_nametoindex(system.ifa_name);
    }
    sockaddr_copy(entry.netmask, system.ifa_netmask, family);
    // The system keeps the broadcast address and a point-to-point peer address in the same field;
    // the flag tells that it holds a broadcast address.
    if ((system.ifa_flags & IFF_BROADCAST) != 0)
        sockaddr_copy(entry.broadaddr, system.ifa_broadaddr, family);
    entry.name = system.ifa_name;
    entry.up = (system.ifa_flags & IFF_UP) != 0;
    entry.loopback = (system.ifa_flags & IFF_LOOPBACK) != 0;
    entry.multicast = (system.ifa_flags & IFF_MULTICAST) != 0;
    return entry;
}

bool wanted(const struct ifaddrs& system, sa_family_t family)
{
    // The system may list an interface without an address, so the pointer is tested before the
    // family is read. Other families, such as packet entries, are dropped below.
    if (system.ifa_addr == nullptr)
        return false;
    const sa_family_t own = system.ifa_addr->sa_family;
    return (own == AF_INET || own == AF_INET6) && (family == 0 || own == family);
}

void getifaddrs_dump(const std::list<ifaddr_t>& list)
{
    // Checked once up front, so that no address text is built when the level is off.
    if (!log_enabled(12))
        return;
    log_line(12, "[If] Found %lu network address%s", static_cast<unsigned long>(list.size()),
             plural_suffix(static_cast<int>(list.size()), "es"));
    for (const ifaddr_t& entry : list) {
        log_line(12, "[If] Name     : %s", entry.name.c_str());
        log_line(12, "     address  : %s", sockaddr_text(entry.addr).c_str());
        log_line(12, "     mask     : %s", sockaddr_text(entry.netmask).c_str());
        if (!entry.broadaddr.empty())
            log_line(12, "     broadcast: %s", sockaddr_text(entry.broadaddr).c_str());
        log_line(12, "     flags    :%s%s%s", entry.up ? " UP" : "", entry.loopback ? " LOOPBACK" : "",
                 entry.multicast ? " MULTICAST" : "");
    }
}

} // namespace

std::list<ifaddr_t> getifaddrs(sa_family_t family)
{
    KERN_CATCH_POINT();
    getifaddrs_check_family(family);
    struct ifaddrs* system = nullptr;
    // The leading :: is needed: inside this namespace the plain name is the function being
    // defined.
    if (retry_on_eintr([&] { return ::getifaddrs(&system); }) != 0)
        KERN_RAISE(network_exception, "cannot get list of interfaces because of %s", get_last_error().c_str());
    std::list<ifaddr_t> result;
    try {
        for (const struct ifaddrs* entry = system; entry != nullptr; entry = entry->ifa_next) {
            if (wanted(*entry, family))
                result.push_back(make_entry(*entry));
        }
    } catch (...) {
        // Copying an entry can throw when memory runs out, and the system list has no owner that
        // would free it.
        freeifaddrs(system);
        throw;
    }
    // Freed before the dump, which works on the copies, so an exception while logging cannot leak
    // the list.
    freeifaddrs(system);
    getifaddrs_dump(result);
    return result;
}

} // namespace net_n

std::string sockaddr_text(const net_n::sockaddr_t& address)
{
    // Must come first: an empty address has no bytes from which a family could be read.
    if (address.empty())
        return "Null address";
    std::string text;
    switch (address.get()->sa_family) {
    case AF_INET:
        net_n::print_ip_addr(reinterpret_cast<const sockaddr_in*>(address.get()), text, false, false);
        return text;
    case AF_INET6:
        net_n::print_ip6_addr(reinterpret_cast<const sockaddr_in6*>(address.get()), text, false, false);
        return text;
    default:
        return "Invalid address";
    }
}

bool set_blocking(SOCKET s, bool blocking)
{
    // FIONBIO takes non-zero for non-blocking, hence the inversion.
    int value = blocking ? 0 : 1;
    return ioctl(s, FIONBIO, &value) == 0;
}

void set_tcp_nodelay(SOCKET s)
{
    int on = 1;
    // Turns off Nagle's algorithm, so small writes do not wait for earlier data to be
    // acknowledged.
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0)
        KERN_RAISE(socket_exception, "unable to set TCP_NODELAY socket option because of %s",
                   get_last_error().c_str());
}

int close_socket(SOCKET s)
{
    // The result is dropped on purpose: an unconnected socket fails here with ENOTCONN and must
    // still be closed.
    retry_on_eintr([s] { return shutdown(s, SHUT_RDWR); });
    // Never repeated on EINTR: Linux has released the descriptor already, and a second close could hit one that
    // another thread has just been given.
    return close(s);
}

int get_socket_error(SOCKET s)
{
    int error = 0;
    socklen_t length = sizeof(error);
    // Reading SO_ERROR also clears it, so a second call does not report the same error again.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

void set_socket_error(int error)
{
    errno = error;
}

bool connect_in_progress()
{
    // Meaningful just after a non-blocking connect has failed, before another call changes errno.
    return errno == EINPROGRESS;
}

namespace {

// Milliseconds left until the deadline for poll: a part of a millisecond counts
// as one, a passed deadline as 0, and a wait beyond poll's range as no limit.
int poll_timeout_ms(const timestamp_t& deadline)
{
    const d_int64_t ticks_left = (deadline - timestamp_t()).ticks;
    if (ticks_left <= 0)
        return 0;
    const d_int64_t ticks_per_ms = timegap_t::unit_ticks(-3);
    // Rounds up, so the wait does not end early or spin on zero time-outs in its last part: at
    // 1000 ticks per millisecond, 1200 ticks give (1200 + 999) / 1000 = 2.
    const d_int64_t ms = (ticks_left + ticks_per_ms - 1) / ticks_per_ms;
    return ms > INT_MAX ? -1 : static_cast<int>(ms);
}

bool wait_for(SOCKET s, timegap_t timeout, short awaited, bool any_event_will_do)
{
    // Fixed before the loop: each retry after a signal polls for the time that is left, so
    // repeated signals cannot stretch the wait.
    const timestamp_t deadline = timestamp_t() + timeout;
    pollfd entry = {s, static_cast<short>(awaited | POLLERR | POLLHUP), 0};
    const int rc = retry_on_eintr([&] { return poll(&entry, 1, poll_timeout_ms(deadline)); });
    if (rc < 0)
        return false;
    if (rc == 0) {
        // poll does not set errno when its time runs out, so the cause is stored here.
        errno = ETIMEDOUT;
        return false;
    }
    // The awaited event wins over a hang-up. A peer that sent data and closed can give POLLIN with
    // POLLHUP, and the remaining data must still be read.
    if (any_event_will_do || (entry.revents & awaited) != 0 || (entry.revents & (POLLERR | POLLHUP)) == 0)
        return true;
    errno = ECONNRESET;
    return false;
}

} // namespace

bool wait_readable(SOCKET s, timegap_t timeout)
{
    return wait_for(s, timeout, POLLIN, false);
}

bool wait_writable(SOCKET s, timegap_t timeout)
{
    return wait_for(s, timeout, POLLOUT, false);
}

bool wait_connected(SOCKET s, timegap_t timeout)
{
    // Any event ends the wait, because a refused connect also wakes poll with an error. True
    // therefore means that the attempt is over, and get_socket_error tells whether it succeeded.
    return wait_for(s, timeout, POLLOUT, true);
}
