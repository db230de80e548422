/*
 * Performs blocking name and address lookups on a c-ares channel that the calling thread drives
 * itself with poll. The resolver settings are process-wide and are read when a cares_t is
 * constructed, so a change reaches only channels made later. Each lookup starts a c-ares query
 * with a context on its own stack, whose status is pending until the callback overwrites it.
 * do_query pumps the channel's sockets until that happens or the time budget is spent. retcode
 * then turns the c-ares code into a result object, and raise_if turns a failed result into an
 * exception.
 */
#include "net/dns_channel.h"

#include "kern/thread.h"
#include "net/addr_text.h"
#include "net/net_init.h"
#include "net/net_log.h"
#include "net/net_utils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

namespace dns {
namespace resolver {

atomic32_t g_seconds(5);
atomic32_t g_tries(3);
// The string is allocated once and never deleted, so it stays usable while static objects are
// being destroyed.
std::string& g_csvlist = *new std::string;
// Borrowed from the caller of set_domains; nothing here copies or frees the array.
char** g_domains = nullptr;
int g_domains_num = 0;

namespace {

// The domains "a.example" and "b.example" give "a.example,b.example"; a count of 0 gives an empty
// text.
std::string joined_domains(char** domains, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i != 0)
            text += ',';
        text += domains[i];
    }
    return text;
}

} // namespace

const std::string& get_servers()
{
    KERN_CATCH_POINT();
    // This is a reference to the live setting, so a later set_servers changes what the caller sees
    // through it.
    return g_csvlist;
}

void set_servers(const std::string& list)
{
    KERN_CATCH_POINT();
    // The list is stored unchecked. A malformed one shows up only when a channel is constructed,
    // as the status of ares_set_servers_ports_csv; an empty one leaves c-ares with the servers it
    // finds itself.
    g_csvlist = list;
    if (list.empty())
        net_n::log_line(5, "[DNS] Resolver DNS server list cleared");
    else
        net_n::log_line(5, "[DNS] Resolver DNS server list set to \"%s\"", list.c_str());
}

void set_timeout(unsigned int seconds, unsigned int tries)
{
    KERN_CATCH_POINT();
    // 0 asks for the default, here and for the tries below, so neither setting is ever stored as 0
    // on request.
    if (seconds == 0 || seconds == 5) {
        g_seconds.xchg(5);
        net_n::log_line(5, "[DNS] Resolver timeout set to it's default value (%u second%s)", 5u,
                        plural_suffix(5, "s"));
    } else {
        g_seconds.xchg(static_cast<int32_t>(seconds));
        net_n::log_line(5, "[DNS] Resolver timeout set to %u second%s", seconds,
                        plural_suffix(static_cast<int>(seconds), "s"));
    }
    if (tries == 0 || tries == 3) {
        g_tries.xchg(3);
        net_n::log_line(5, "[DNS] Resolver retry count set to it's default value %u", 3u);
    } else {
        g_tries.xchg(static_cast<int32_t>(tries));
        net_n::log_line(5, "[DNS] Resolver retry count set to %u", tries);
    }
}

void set_domains(char** domains, int count)
{
    KERN_CATCH_POINT();
    if (domains == nullptr || count <= 0) {
        g_domains = nullptr;
        g_domains_num = 0;
        net_n::log_line(5, "[DNS] Resolver DNS domains list cleared");
        return;
    }
    // Only the pointer is kept, so the array and its strings must stay valid until another call
    // replaces or clears them.
    g_domains = domains;
    g_domains_num = count;
    net_n::log_line(5, "[DNS] Resolver DNS domains list set to \"%s\"", joined_domains(domains, count).c_str());
}

} // namespace resolver

namespace utils {

namespace {

// The attribute lets the compiler check the arguments of each call against its format.
void debug_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

void debug_line(const char* format, ...)
{
    // The caller has already evaluated the arguments at this point, so the test saves the
    // formatting and the logging only.
    if (!debug::g_dns_debug || !net_n::log_enabled(11))
        return;
    va_list args;
    va_start(args, format);
    net_n::log_vline(11, format, args);
    va_end(args);
}

unsigned int read_setting(atomic32_t& setting, unsigned int fallback)
{
    // Swapping 0 for 0 changes nothing and yields the current value, which makes this an atomic
    // read.
    const int32_t value = setting.cas(0, 0);
    return value == 0 ? fallback : static_cast<unsigned int>(value);
}

// Text of the descriptors watched for one direction: "N:<peer-local,...>".
std::string sockets_text(const std::vector<pollfd>& watched, short events)
{
    std::string list;
    unsigned count = 0;
    for (const pollfd& entry : watched) {
        if ((entry.events & events) == 0)
            continue;
        // The count rises for each descriptor watched in this direction, and the comma is written
        // before every one but the first. Two sockets give "2:<peer-local,peer-local>".
        if (count++ != 0)
            list += ',';
        if (net_n::get_peer_name(entry.fd, list) < 0)
            list += "unknown";
        list += '-';
        if (net_n::get_my_name(entry.fd, list) < 0)
            list += "unknown";
    }
    return std::to_string(count) + ":<" + list + ">";
}

std::vector<pollfd> watched_sockets(ares_channel channel)
{
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    // c-ares fills the array and returns a bit mask that says, slot by slot, whether it wants to
    // read or write. Slots with neither bit set hold no usable socket and are skipped below.
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> watched;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i))
            events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i))
            events |= POLLOUT;
        if (events != 0)
            watched.push_back(pollfd{sockets[i], events, 0});
    }
    return watched;
}

// A steady clock keeps the deadline right when the system time is changed during a lookup.
typedef std::chrono::steady_clock clock_t_;

// The whole exchange as c-ares schedules it: each try doubles the wait of the
// one before, per server and per name tried, plus one second of slack.
clock_t_::duration overall_budget(ares_channel channel, unsigned int seconds, unsigned int tries)
{
    // If the options cannot be read back, the counts stay at one server and one name. Otherwise
    // names is the name as given plus one for each search domain.
    ares_options options = {};
    int mask = 0;
    unsigned long servers = 1;
    unsigned long names = 1;
    if (ares_save_options(channel, &options, &mask) == ARES_SUCCESS) {
        servers = std::max(1, options.nservers);
        names += static_cast<unsigned long>(std::max(0, options.ndomains));
        // ares_save_options allocates copies, which have to be released here.
        ares_destroy_options(&options);
    }
    // With 5 seconds, 3 tries, 2 servers and 1 search domain this is (1 << 3) - 1 = 7 rounds, so
    // the budget is 5 * 7 * 2 * 2 + 1 = 141 seconds. Capping the tries at 16 keeps the shift
    // within the width of the type.
    const unsigned long rounds = (1ul << std::min(tries, 16u)) - 1;
    return std::chrono::seconds(seconds * rounds * servers * names + 1);
}

int wait_ms(ares_channel channel, clock_t_::time_point deadline)
{
    // The cast cuts off fractions of a millisecond, so 1 is added: with 0.4 ms left poll waits 1
    // ms instead of returning at once and spinning until the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_t_::now()).count() + 1;
    timeval tv = {};
    // c-ares reports when its next retry or timeout is due, or null when nothing is pending. The
    // shorter of that and the remaining budget wins, so retries are sent on time.
    const timeval* next = ares_timeout(channel, nullptr, &tv);
    long long wait = left;
    if (next != nullptr)
        wait = std::min<long long>(wait, static_cast<long long>(next->tv_sec) * 1000 + next->tv_usec / 1000);
    // A negative wait would make poll block without limit, so a deadline already passed becomes 0;
    // the upper bound is what poll's int can hold.
    return static_cast<int>(std::max<long long>(0, std::min<long long>(wait, INT_MAX)));
}

void process_events(ares_channel channel, const std::vector<pollfd>& watched, int ready)
{
    // Nothing ready means the wait ran out or poll failed. c-ares is still called, with no
    // sockets, because that call is what makes it handle expired tries and resend.
    if (ready <= 0) {
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        return;
    }
    for (const pollfd& entry : watched) {
        if (entry.revents == 0)
            continue;
        // An error or hang-up counts as both readable and writable, so that c-ares meets the
        // failure in its own read or write and can move on.
        const bool readable = (entry.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool writable = (entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        ares_process_fd(channel, readable ? entry.fd : ARES_SOCKET_BAD, writable ? entry.fd : ARES_SOCKET_BAD);
    }
}

// c-ares status codes are 0 or greater, so -1 cannot be mistaken for an answer.
const int callback_pending = -1;

} // namespace

cares_t::cares_t()
{
    KERN_CATCH_POINT();
    seconds_ = read_setting(resolver::g_seconds, 5);
    tries_ = read_setting(resolver::g_tries, 3);
    ares_options options = {};
    options.timeout = static_cast<int>(seconds_);
    options.tries = static_cast<int>(tries_);
    // The letters make c-ares look in the hosts file first and then ask DNS. The cast is needed
    // because the field is a plain char pointer; the library copies the text.
    options.lookups = const_cast<char*>("fb");
    int mask = ARES_OPT_TIMEOUT | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
    // Without domains the option bit stays clear, and c-ares uses the search list of its own
    // configuration.
    const bool with_domains = resolver::g_domains_num != 0 && resolver::g_domains != nullptr;
    if (with_domains) {
        options.domains = resolver::g_domains;
        options.ndomains = resolver::g_domains_num;
        mask |= ARES_OPT_DOMAINS;
    }
    status_ = ares_init_options(&channel_, &options, mask);
    // Kept apart from status_, because setting the servers below can fail after the channel
    // exists; the destructor must release the channel even then.
    created_ = status_ == ARES_SUCCESS;
    if (created_ && !resolver::g_csvlist.empty()) {
        // This replaces the servers c-ares took from the system configuration. A failure is only
        // recorded in status_.
        status_ = ares_set_servers_ports_csv(channel_, resolver::g_csvlist.c_str());
        if (status_ == ARES_SUCCESS) {
            debug_line("[DNS] %p: init c-ares DNS servers '%s'", static_cast<void*>(this),
                       resolver::g_csvlist.c_str());
            if (with_domains)
                debug_line("[DNS] %p: init c-ares DNS domains '%s'", static_cast<void*>(this),
                           resolver::joined_domains(resolver::g_domains, resolver::g_domains_num).c_str());
        }
    }
    debug_line("[DNS] %p: init c-ares timeout=%us, tries=%u -> rc=%d", static_cast<void*>(this), seconds_, tries_,
               status_);
}

cares_t::~cares_t()
{
    if (!created_)
        return;
    // Destroying a channel calls the callbacks of queries still in flight, so no query may outlive
    // the stack context it was given.
    ares_destroy(channel_);
    debug_line("[DNS] %p: die c-ares", static_cast<void*>(this));
}

// The argument refers to the status in the caller's context, which the callback changes from
// inside ares_process_fd on this same thread. Returns false only when the budget ran out; true
// does not promise that the callback has run.
bool cares_t::do_query(const int& callback_status)
{
    KERN_CATCH_POINT();
    const auto deadline = clock_t_::now() + overall_budget(channel_, seconds_, tries_);
    // The callback may already have run inside the call that started the query, for example on a
    // hosts file hit; the loop is then never entered.
    for (unsigned loop = 0; callback_status == callback_pending; ++loop) {
        // Read again on every round, since c-ares opens and closes sockets as it changes servers
        // or falls back to TCP.
        const std::vector<pollfd> watched = watched_sockets(channel_);
        const int wait = wait_ms(channel_, deadline);
        debug_line("[DNS] %p: loop #%u c-ares nfds=%u, timeut=%dms, r=%s, w=%s", static_cast<void*>(this), loop,
                   static_cast<unsigned>(watched.size()), wait, sockets_text(watched, POLLIN).c_str(),
                   sockets_text(watched, POLLOUT).c_str());
        // No socket to watch means there is nothing to wait for. If the status is still pending,
        // the caller reports ARES_ECANCELLED.
        if (watched.empty())
            break;
        if (clock_t_::now() >= deadline) {
            // Cancelling runs the callback now, while the caller's context still exists. That sets
            // the status to ARES_ECANCELLED, but the false returned here makes the caller report a
            // timeout instead.
            ares_cancel(channel_);
            return false;
        }
        std::vector<pollfd> events = watched;
        const int ready = poll(events.data(), events.size(), wait);
        debug_line("[DNS] %p: loop #%u c-ares poll() rc=%d", static_cast<void*>(this), loop, ready);
        process_events(channel_, events, ready);
    }
    return true;
}

namespace {

// Context of one forward lookup, handed to c-ares as the callback argument. The results go
// straight into the caller's vector and family; owner and version serve the trace lines only.
template <typename Address>
struct host_cb_t {
    std::vector<Address>* out;
    int* family;
    int status;
    cares_t* owner;
    int wanted_family;
    const char* version;

    static void go(void* arg, int status, int, ares_addrinfo* answer)
    {
        host_cb_t* self = static_cast<host_cb_t*>(arg);
        debug_line("[DNS] %p: gethostbyname %s c-ares CB status=%u (%s)", static_cast<void*>(self->owner),
                   self->version, static_cast<unsigned>(status), ares_strerror(status));
        self->status = status;
        if (status == ARES_SUCCESS && answer != nullptr)
            self->take(answer->nodes);
        // The callback owns the answer list and must free it, after take has copied the addresses
        // out.
        if (answer != nullptr)
            ares_freeaddrinfo(answer);
    }

    // The answer's family is that of its first address; only addresses of the wanted family are kept.
    void take(const ares_addrinfo_node* node)
    {
        // A successful answer without addresses leaves the caller's vector and family untouched.
        if (node == nullptr)
            return;
        *family = node->ai_family;
        for (; node != nullptr; node = node->ai_next) {
            if (node->ai_family == wanted_family && node->ai_addr != nullptr)
                out->push_back(to_address(*node->ai_addr));
        }
    }

    static Address to_address(const sockaddr& address);
};

template <>
in_addr host_cb_t<in_addr>::to_address(const sockaddr& address)
{
    sockaddr_in ip4;
    // The address is copied instead of cast, which avoids alignment and aliasing trouble. take has
    // checked the family first, so the storage really holds this larger structure.
    std::memcpy(&ip4, &address, sizeof(ip4));
    return ip4.sin_addr;
}

template <>
ip6pp_t host_cb_t<ip6pp_t>::to_address(const sockaddr& address)
{
    sockaddr_in6 ip6;
    std::memcpy(&ip6, &address, sizeof(ip6));
    ip6pp_t record;
    record.addr = ip6.sin6_addr;
    // The scope is not taken over from the answer; addresses from a forward lookup always carry 0.
    record.scope = 0;
    return record;
}

// A forward lookup through the library's address query, which reads the hosts
// file named by CARES_HOSTS (else the system's) before asking DNS.
template <typename Address>
int run_gethostbyname(cares_t& channel, ares_channel handle, const char* name, std::vector<Address>& out,
                      int& family, int wanted_family, const char* version)
{
    debug_line("[DNS] %p: gethostbyname %s c-ares '%s'", static_cast<void*>(&channel), version, name);
    // The context lives in this stack frame, so the function must not return while c-ares could
    // still call back. do_query sees to that by finishing or cancelling the query.
    host_cb_t<Address> context{&out, &family, callback_pending, &channel, wanted_family, version};
    ares_addrinfo_hints hints = {};
    hints.ai_family = wanted_family;
    hints.ai_flags = ARES_AI_ENVHOSTS;
    ares_getaddrinfo(handle, name, nullptr, &hints, &host_cb_t<Address>::go, &context);
    if (!channel.do_query(context.status))
        return ARES_ETIMEOUT;
    // Addresses are appended to out, which is not cleared first, and ARES_SUCCESS may come with
    // none added.
    return context.status == callback_pending ? ARES_ECANCELLED : context.status;
}

// Context of one reverse lookup. name must point to at least 1025 bytes and is written only on
// success.
struct name_cb_t {
    char* name;
    int status;
    cares_t* owner;

    static void go(void* arg, int status, int, char* node, char*)
    {
        name_cb_t* self = static_cast<name_cb_t*>(arg);
        debug_line("[DNS] %p: getnameinfo c-ares CB status=%u (%s)", static_cast<void*>(self->owner),
                   static_cast<unsigned>(status), ares_strerror(status));
        self->status = status;
        if (status != ARES_SUCCESS)
            return;
        // strncpy fills the whole 1025 bytes, padding a short name with zeros, and the next line
        // ends a name that was cut. A missing node becomes an empty name.
        std::strncpy(self->name, node != nullptr ? node : "", 1025);
        self->name[1024] = '\0';
    }
};

// For the trace lines: fe80::1 with scope 2 gives "[fe80::1%2]", and ::1 without a scope gives
// "[::1]".
std::string bracketed_ip6(const sockaddr_in6& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof(text));
    std::string result = "[";
    result += text;
    if (address.sin6_scope_id != 0)
        result += "%" + std::to_string(address.sin6_scope_id);
    return result + "]";
}

} // namespace

int cares_t::gethostbyname(const char* name, std::vector<in_addr>& out, int& family)
{
    KERN_CATCH_POINT();
    // The two overloads differ only in the family asked for and in the label used in the trace.
    return run_gethostbyname(*this, channel_, name, out, family, AF_INET, "V4");
}

int cares_t::gethostbyname(const char* name, std::vector<ip6pp_t>& out, int& family)
{
    KERN_CATCH_POINT();
    return run_gethostbyname(*this, channel_, name, out, family, AF_INET6, "V6");
}

int cares_t::getnameinfo(const sockaddr* address, char* name)
{
    KERN_CATCH_POINT();
    // Requiring a name makes an address without one fail, where c-ares would otherwise return the
    // numeric address as text.
    const int flags = ARES_NI_LOOKUPHOST | ARES_NI_NAMEREQD;
    // Stays 0 for a family other than the two below; c-ares then reports the failure through the
    // callback.
    socklen_t length = 0;
    if (address->sa_family == AF_INET) {
        sockaddr_in ip4;
        std::memcpy(&ip4, address, sizeof(ip4));
        char dotted[16];
        format_ip4(ip4.sin_addr.s_addr, dotted, true);
        debug_line("[DNS] %p: getnameinfo c-ares V4 addr=%u (%s)", static_cast<void*>(this), ip4.sin_addr.s_addr,
                   dotted);
        if (ip4.sin_addr.s_addr == 0) {
            std::strcpy(name, "0");
            return ARES_SUCCESS;
        }
        debug_line("[DNS] %p: getnameinfo V4 flags=%04x c-ares '%s'", static_cast<void*>(this), flags, dotted);
        length = sizeof(sockaddr_in);
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 ip6;
        std::memcpy(&ip6, address, sizeof(ip6));
        const std::string text = bracketed_ip6(ip6);
        debug_line("[DNS] %p: getnameinfo c-ares V6 (%s)", static_cast<void*>(this), text.c_str());
        debug_line("[DNS] %p: getnameinfo V6 flags=%04x c-ares '%s'", static_cast<void*>(this), flags, text.c_str());
        length = sizeof(sockaddr_in6);
    } else {
        debug_line("[DNS] %p: getnameinfo AF=%u flags=%04x c-ares", static_cast<void*>(this),
                   static_cast<unsigned>(address->sa_family), flags);
    }
    name_cb_t context{name, callback_pending, this};
    ares_getnameinfo(channel_, address, length, flags, &name_cb_t::go, &context);
    if (!do_query(context.status))
        return ARES_ETIMEOUT;
    // A query that ended without its callback having run is reported as cancelled, so the pending
    // marker never reaches the caller.
    return context.status == callback_pending ? ARES_ECANCELLED : context.status;
}

sh_result_t cares_t::retcode(int rc, const char* operation)
{
    KERN_CATCH_POINT();
    debug_line("[DNS] %p: c-ares %s rc=%d (%s)", static_cast<void*>(this), operation, rc, ares_strerror(rc));
    sh_result_t result(new result_t);
    // Both a timeout reported by c-ares and do_query's own budget arrive as this code. It sets the
    // flag and leaves the text alone; another failure does the opposite.
    if (rc == ARES_ETIMEOUT)
        result->timed_out = true;
    else if (rc != ARES_SUCCESS)
        result->text = ares_strerror(rc);
    return result;
}

} // namespace utils

// The format must take two strings, the subject and then the reason. A result that did not fail
// returns quietly, and the result pointer must not be empty.
void raise_if(const sh_result_t& result, const char* format, const std::string& subject)
{
    KERN_CATCH_POINT();
    if (result->timed_out)
        KERN_RAISE(utils::dns_timeout_exception, format, subject.c_str(), ares_strerror(ARES_ETIMEOUT));
    if (!result->text.empty())
        KERN_RAISE(host_not_found_exception, format, subject.c_str(), result->text.c_str());
}

} // namespace dns
