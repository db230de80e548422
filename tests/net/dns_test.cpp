/*
 * Tests the resolver from numeric texts through the hosts file and DNS questions to reverse
 * lookups, with the texts of its errors and log lines. The fixture points c-ares at a hosts file
 * of its own and at a loopback peer, and the peer's list of questions shows whether a lookup left
 * the process. Server list, timeouts, counters and logger are global to the process, so the
 * fixture sets the first two before each test and tests compare counters with a value read
 * beforehand. Helpers turn addresses into text and exceptions into strings, so that most checks
 * are plain comparisons.
 */
#include "net/dns_resolver.h"

#include "net/addr_text.h"
#include "net/dns_cache.h"
#include "net/net_init.h"
#include "tests/net/log_capture.h"
#include "tests/peers/dns_peer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string dotted(in_addr address)
{
    std::string text;
    // s_addr is in network order, which the last argument tells the formatter.
    append_ip4(address.s_addr, text, true);
    return text;
}

in_addr ip4(const char* text)
{
    in_addr address;
    // An ASSERT could not be used in a function that returns a value, so a bad literal is only
    // recorded as a failure.
    EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
    return address;
}

in6_addr ip6(const char* text)
{
    in6_addr address;
    EXPECT_EQ(inet_pton(AF_INET6, text, &address), 1) << text;
    return address;
}

std::string ip6_text(const in6_addr& address)
{
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &address, text, sizeof(text));
    return text;
}

// "b.0.2.0. ... .ip6.arpa" of an address.
std::string nibble_name(const in6_addr& address)
{
    static const char digits[] = "0123456789abcdef";
    std::string name;
    // The index must be signed for the loop to end after byte 0. The name runs from the last byte
    // to the first, low half before high half: a last byte of 0x06 starts it with "6.0.".
    for (int i = 15; i >= 0; --i) {
        name += digits[address.s6_addr[i] & 0x0f];
        name += '.';
        name += digits[address.s6_addr[i] >> 4];
        name += '.';
    }
    return name + "ip6.arpa";
}

d_uint64_t resolutions()
{
    // Swapping 0 for 0 changes nothing and returns the present value, so this is an atomic read.
    return static_cast<d_uint64_t>(dns::resolver::g_count.cas(0, 0));
}

template <typename Shell, typename Call>
std::string failure_text(Call call)
{
    // Only the named type and types derived from it are caught. Anything else leaves the helper
    // and fails the test, so the template argument is part of the check.
    try {
        call();
    } catch (const Shell& e) {
        return e.what();
    }
    return "no error raised";
}

// Every lookup stays on this machine: names come from a hosts file of the test
// or from a DNS peer on loopback, which is the only server the resolver knows.
class dns_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side from overwriting each other's
        // file.
        hosts_path = std::string(QUELT_TEST_BINARY_DIR) + "/dns_test_hosts." + std::to_string(getpid());
        std::ofstream hosts(hosts_path);
        hosts << "10.9.8.7 hostsname.test\n"
              << "fd00::7 hosts6.test\n";
        // The file must be closed, and so written out, before a lookup reads it.
        hosts.close();
        setenv("CARES_HOSTS", hosts_path.c_str(), 1);
        dns::resolver::set_servers(peer.server());
        // Zeros restore the default timeout and retry count, in case an earlier test changed them.
        dns::resolver::set_timeout(0, 0);
    }

    void TearDown() override
    {
        std::remove(hosts_path.c_str());
        install_capture_logger(-1);
    }

    peers::dns_peer_t peer;
    std::string hosts_path;
};

TEST_F(dns_test, numeric_texts_resolve_without_traffic_but_are_timed)
{
    struct case_t {
        const char* host;
        const char* address;
    };
    // "1234" is a single 32-bit number: 4 * 256 + 210 gives 0.0.4.210.
    const case_t cases[] = {{"10.1.2.3", "10.1.2.3"}, {"1234", "0.0.4.210"}, {"127.0.0.1", "127.0.0.1"}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.host);
        const d_uint64_t before = resolutions();
        const sh_ip4_list_t list = dns::resolve_name0(c.host);
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(dotted(list->front()), c.address);
        // A numeric text is counted as a resolution even though no question is sent.
        EXPECT_EQ(resolutions(), before + 1);
        EXPECT_EQ(dotted(dns::dinet_aton(c.host)), c.address);
    }
    const sh_ip6_list_t six = dns::resolve_name_ex0("[::1]");
    ASSERT_EQ(six->size(), 1u);
    EXPECT_EQ(ip6_text(six->front().addr), "::1");
    EXPECT_EQ(six->front().scope, 0);
    EXPECT_TRUE(peer.questions().empty());
}

// A server list that fails every channel shows that no channel was made: c-ares leaks on each "localhost" query.
TEST_F(dns_test, localhost_is_the_loopback_address_without_asking_c_ares)
{
    dns::resolver::set_servers("dns.example");
    for (const char* host : {"localhost", "LocalHost"}) {
        SCOPED_TRACE(host);
        const sh_ip4_list_t four = dns::resolve_name0(host);
        ASSERT_EQ(four->size(), 1u);
        EXPECT_EQ(dotted(four->front()), "127.0.0.1");
        // The IPv6 calls want the host in brackets, for names as well as for addresses.
        const sh_ip6_list_t six = dns::resolve_name_ex0((std::string("[") + host + "]").c_str());
        ASSERT_EQ(six->size(), 1u);
        EXPECT_EQ(ip6_text(six->front().addr), "::1");
        EXPECT_EQ(six->front().scope, 0);
    }
    // Only the exact name, in whatever case, is answered directly. This longer name goes on to the
    // resolver and meets the unusable server list.
    EXPECT_EQ(failure_text<host_not_found_exception_shell_t>([] { dns::resolve_name0("localhost.test"); }),
              "cannot resolve address of host \"localhost.test\"  because of Misformatted string");
    EXPECT_TRUE(peer.questions().empty());
}

TEST_F(dns_test, names_come_from_the_hosts_file_first)
{
    EXPECT_EQ(dotted(dns::resolve_name("hostsname.test")), "10.9.8.7");
    // Starting from -1 shows that the call really writes the 0.
    int scope = -1;
    EXPECT_EQ(ip6_text(dns::resolve_name_ex("[hosts6.test]", &scope)), "fd00::7");
    EXPECT_EQ(scope, 0);
    EXPECT_TRUE(peer.questions().empty());
}

TEST_F(dns_test, names_unknown_to_the_hosts_file_are_asked_of_the_server)
{
    // The peer holds two addresses for the name, so the list form has to return both in order and
    // the single form the first.
    peer.add_a("stub.test", "192.0.2.10");
    peer.add_a("stub.test", "192.0.2.11");
    peer.add_aaaa("six.test", "2001:db8::6");
    // The closing dot marks the name as complete, so no search domain of the machine is appended.
    // The peer records the name without the dot.
    const sh_ip4_list_t list = dns::resolve_name0("stub.test.");
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(dotted((*list)[0]), "192.0.2.10");
    EXPECT_EQ(dotted((*list)[1]), "192.0.2.11");
    EXPECT_EQ(dotted(dns::resolve_name("stub.test.")), "192.0.2.10");

    int scope = -1;
    EXPECT_EQ(ip6_text(dns::dinet6_aton_ex("[six.test.]", &scope)), "2001:db8::6");
    EXPECT_EQ(scope, 0);
    EXPECT_EQ(ip6_text(dns::dinet6_aton("[six.test.]")), "2001:db8::6");
    EXPECT_FALSE(peer.questions().empty());
    EXPECT_EQ(peer.questions().front(), "stub.test");
}

TEST_F(dns_test, lookups_work_on_descriptors_beyond_the_select_limit)
{
    rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit cannot be raised above the hard one, so a machine with a low hard limit skips
    // the test.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200)
        GTEST_SKIP() << "the descriptor limit is too low for this test";
    const rlimit saved = limit;
    // The value must lie above FD_SETSIZE, usually 1024, which is the number of descriptors select
    // can watch.
    limit.rlim_cur = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> fillers;
    while (fillers.empty() || fillers.back() < 1100) {
        // dup returns the lowest free number. Once the fillers reach 1100, a socket opened next
        // gets a number that an fd_set cannot hold, so the lookup passes only if it waits in
        // another way.
        const int fd = dup(0);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
    }
    peer.add_a("high.test", "192.0.2.77");
    EXPECT_EQ(dotted(dns::resolve_name("high.test.")), "192.0.2.77");
    for (int fd : fillers)
        close(fd);
    // The limit belongs to the whole process, so it is put back for the tests that follow.
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(dns_test, a_name_the_server_does_not_know_is_host_not_found)
{
    // The two spaces before "because" are part of the text and are compared as such.
    EXPECT_EQ(failure_text<host_not_found_exception_shell_t>([] { dns::resolve_name("missing.test."); }),
              "cannot resolve address of host \"missing.test.\"  because of Domain name not found");
    EXPECT_EQ(failure_text<network_exception_shell_t>([] { dns::resolve_name_ex0("[missing.test.]"); }),
              "cannot resolve address of host \"[missing.test.]\"  because of Domain name not found");
}

TEST_F(dns_test, a_silent_server_ends_in_the_time_out_error)
{
    peers::dns_peer_t silent(peers::dns_peer_t::silent);
    dns::resolver::set_servers(silent.server());
    // One second and one try keep the test short.
    dns::resolver::set_timeout(1, 1);
    const d_uint64_t before = resolutions();
    // A timeout has an exception type of its own, so callers can tell a silent server from an
    // unknown name.
    EXPECT_EQ(failure_text<dns::utils::dns_timeout_exception_shell_t>([] { dns::resolve_name0("quiet.test."); }),
              "cannot resolve address of host \"quiet.test.\"  because of Timeout while contacting DNS servers");
    // Failed resolutions are counted too.
    EXPECT_EQ(resolutions(), before + 1);
    EXPECT_FALSE(silent.questions().empty());
    dns::resolver::set_timeout(0, 0);
}

TEST_F(dns_test, a_server_list_holding_a_name_fails_the_channel)
{
    // The list takes only numeric addresses. A bad one does not fail here but at the first lookup,
    // as an error about the host asked for.
    dns::resolver::set_servers("dns.example");
    EXPECT_EQ(failure_text<host_not_found_exception_shell_t>([] { dns::resolve_name0("anything.test."); }),
              "cannot resolve address of host \"anything.test.\"  because of Misformatted string");
}

TEST_F(dns_test, ipv6_text_needs_brackets_and_a_valid_scope)
{
    // A bare IPv6 address is refused as a format error and is not tried as a name.
    EXPECT_EQ(failure_text<network_exception_shell_t>([] { dns::resolve_name_ex0("::1"); }),
              "invalid IPv6 address format \"::1\"");
    EXPECT_EQ(failure_text<network_exception_shell_t>([] { dns::dinet6_aton("["); }),
              "invalid IPv6 address format \"[\"");

    // The index of the loopback interface is looked up because the system assigns it.
    const int loopback_index = static_cast<int>(if_nametoindex("lo"));
    struct case_t {
        const char* text;
        int scope;
    };
    // A numeric scope is accepted on link-local and global addresses alike, and a missing one
    // gives 0.
    const case_t accepted[] = {
        {"[fe80::1%lo]", loopback_index}, {"[fe80::1%7]", 7}, {"[2001:db8::1%7]", 7}, {"[2001:db8::1]", 0}};
    for (const case_t& c : accepted) {
        SCOPED_TRACE(c.text);
        in6_addr address;
        int scope = -1;
        ASSERT_TRUE(dns::dinet6_aton(c.text, address, &scope));
        EXPECT_EQ(scope, c.scope);
    }
    // An interface name is valid only on a link-local address. An empty scope, an unknown
    // interface and a number too large for the scope are errors as well.
    const char* refused[] = {"[2001:db8::1%lo]", "[fe80::1%]", "[fe80::1%no-such-if]", "[fe80::1%4294967295]"};
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        in6_addr address;
        int scope = 0;
        EXPECT_THROW(dns::dinet6_aton(text, address, &scope), dns::utils::invalid_scopedid_exception_shell_t);
    }
    in6_addr address;
    // Without a place to put the scope it is not checked, so a text refused above is accepted
    // here.
    EXPECT_TRUE(dns::dinet6_aton("[2001:db8::1%lo]", address, nullptr));
    // A name in brackets is no error at this level. False tells the caller that the text holds no
    // address.
    EXPECT_FALSE(dns::dinet6_aton("[name.test]", address, nullptr));
    in6_addr parsed;
    int scope = -1;
    // These two variants follow the C habit of 0 for success and -1 for failure.
    EXPECT_EQ(dns_inet6_aton("[fe80::2%9]", &parsed, &scope), 0);
    EXPECT_EQ(scope, 9);
    EXPECT_EQ(dns_inet6_aton("[name.test]", &parsed, &scope), -1);
    in_addr four;
    EXPECT_EQ(dns_inet_aton("10.0.0.1", &four), 0);
    EXPECT_EQ(dns_inet_aton("ten", &four), -1);
}

TEST_F(dns_test, reverse_lookups_give_names_cut_to_the_buffer)
{
    char name[64];
    // The zero address is answered with "0" directly, without a question.
    EXPECT_STREQ(dns::resolve_addr(ip4("0.0.0.0"), name, sizeof(name)), "0");
    EXPECT_TRUE(peer.questions().empty());

    peer.add_ptr("11.2.0.192.in-addr.arpa", "ptr.test");
    EXPECT_STREQ(dns::resolve_addr(ip4("192.0.2.11"), name, sizeof(name)), "ptr.test");
    // Four bytes leave room for three letters and the terminating zero.
    char small[4];
    EXPECT_STREQ(dns::resolve_addr(ip4("192.0.2.11"), small, sizeof(small)), "ptr");
    sockaddr_in socket_address = {};
    socket_address.sin_family = AF_INET;
    socket_address.sin_addr = ip4("192.0.2.11");
    EXPECT_STREQ(dns::resolve_addr(socket_address, name, sizeof(name)), "ptr.test");

    EXPECT_EQ(failure_text<host_not_found_exception_shell_t>(
                  [&] { dns::resolve_addr(ip4("10.1.2.3"), name, sizeof(name)); }),
              "cannot resolve name of host \"10.1.2.3\" because of Domain name not found");
    // The family decides how the address is read, so an unknown one is refused before any lookup.
    // AF_UNIX has the value 1.
    socket_address.sin_family = AF_UNIX;
    EXPECT_EQ(failure_text<network_exception_shell_t>(
                  [&] { dns::resolve_addr(socket_address, name, sizeof(name)); }),
              "cannot resolve address to host name because of unknown address family #1");
}

TEST_F(dns_test, ipv6_reverse_names_are_bracketed_unless_mapped)
{
    const in6_addr global = ip6("2001:db8::6");
    const in6_addr mapped = ip6("::ffff:192.0.2.11");
    peer.add_ptr(nibble_name(global), "six.test");
    // The mapped address is registered in both its IPv6 and its IPv4 form, so the test does not
    // depend on which of them the resolver asks for.
    peer.add_ptr(nibble_name(mapped), "mapped.test");
    peer.add_ptr("11.2.0.192.in-addr.arpa", "mapped.test");
    char name[64];
    // Brackets are added to the name of a true IPv6 address. A mapped address stands for an IPv4
    // host, so its name stays bare.
    EXPECT_STREQ(dns::resolve_addr(global, name, sizeof(name), 0), "[six.test]");
    EXPECT_STREQ(dns::resolve_addr(mapped, name, sizeof(name), 0), "mapped.test");
    EXPECT_EQ(failure_text<host_not_found_exception_shell_t>(
                  [&] { dns::resolve_addr(ip6("2001:db8::99"), name, sizeof(name), 0); }),
              "cannot resolve name of host \"[2001:db8::99]\" because of Domain name not found");
}

TEST_F(dns_test, dns_debug_switch_turns_the_channel_lines_on)
{
    capture_logger_t* log = install_capture_logger(12);
    dns::resolve_name("hostsname.test");
    const std::vector<std::string> lines = log->texts();
    // Lines that start with a pointer must appear exactly when the switch is on, so the test
    // passes in both settings.
    EXPECT_EQ(has_line_starting(lines, "[DNS] 0x"), dns::debug::g_dns_debug);
    EXPECT_TRUE(has_line_starting(lines, "[DNS] Resolve \"hostsname.test\" time is "));
    // A run started with the switch on sets this variable, so that a switch that had no effect is
    // noticed. Only its presence counts, not its value.
    if (std::getenv("QUELT_TEST_EXPECT_DNS_DEBUG") != nullptr) {
        EXPECT_TRUE(dns::debug::g_dns_debug);
    }
}

TEST_F(dns_test, settings_and_statistics_are_logged)
{
    capture_logger_t* log = install_capture_logger(5);
    // The first number is the timeout in seconds and the second the retry count, and each call
    // logs one line for either. The three calls cover the defaults and the singular and plural of
    // "second".
    dns::resolver::set_timeout(0, 0);
    dns::resolver::set_timeout(1, 7);
    dns::resolver::set_timeout(2, 1);
    EXPECT_EQ(log->texts(), (std::vector<std::string>{
                               "[DNS] Resolver timeout set to it's default value (5 seconds)",
                               "[DNS] Resolver retry count set to it's default value 3",
                               "[DNS] Resolver timeout set to 1 second",
                               "[DNS] Resolver retry count set to 7",
                               "[DNS] Resolver timeout set to 2 seconds",
                               "[DNS] Resolver retry count set to 1",
                           }));
    log = install_capture_logger(5);
    dns::resolver::set_timeout(0, 0);
    // This lookup makes the count at least 1, so the average below does not divide by zero.
    dns::resolve_name0("10.0.0.1");
    // A new logger drops the lines written by the lookup, leaving only the statistics line to
    // compare.
    log = install_capture_logger(5);
    const d_uint64_t count = resolutions();
    const d_uint64_t total_ms = static_cast<d_uint64_t>(dns::resolver::g_ms.cas(0, 0));
    dns::resolver::log_stat(timegap_t(0, timegap_t::second));
    // The average is a whole number with the fraction cut off, and the expected text is computed
    // in the same way.
    EXPECT_EQ(log->texts(), (std::vector<std::string>{"[DNS] Total " + std::to_string(count) + " calls, " +
                                                     std::to_string(total_ms / count) + " ms average time"}));
}

} // namespace
