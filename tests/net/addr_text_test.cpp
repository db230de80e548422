/*
 * Checks the conversions between binary IPv4 and IPv6 addresses and their text, in both the
 * fixed-buffer and the string-appending forms. Tables of inputs and expected texts cover byte
 * order, brackets, scopes and the older IPv4 notations.
 */
#include "net/addr_text.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <string>

namespace {

in6_addr ip6(const char* text)
{
    in6_addr address;
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one.
    EXPECT_EQ(inet_pton(AF_INET6, text, &address), 1) << text;
    return address;
}

TEST(addr_text, format_ip4_reads_network_order_only_when_asked)
{
    in_addr address;
    ASSERT_EQ(inet_pton(AF_INET, "10.1.2.3", &address), 1);
    // Sixteen bytes hold the longest dotted text, 15 characters, and its terminating zero.
    char text[16];
    EXPECT_STREQ(format_ip4(address.s_addr, text, true), "10.1.2.3");
    // On a little-endian host the network-order bytes 10, 1, 2, 3 read as the number 0x0302010a,
    // hence the reversed text.
    EXPECT_STREQ(format_ip4(address.s_addr, text, false), "3.2.1.10");
    EXPECT_STREQ(format_ip4(0xffffffffu, text, false), "255.255.255.255");
}

TEST(addr_text, format_ip6_writes_brackets_and_the_scope)
{
    const unsigned loopback_index = if_nametoindex("lo");
    ASSERT_NE(loopback_index, 0u);
    struct case_t {
        const char* address;
        int scope;
        std::string expected;
    };
    // Scope 0 is left out, and the link-local address shows the interface name. The last row is
    // the longest text: 39 characters of address, two brackets, a percent sign and ten digits for
    // -1 taken as unsigned, 52 in all.
    const case_t cases[] = {
        {"::1", 0, "[::1]"},
        {"2001:db8::1", 7, "[2001:db8::1%7]"},
        {"fe80::1", static_cast<int>(loopback_index), "[fe80::1%lo]"},
        {"fe80::1", 0, "[fe80::1]"},
        {"1111:2222:3333:4444:5555:6666:7777:8888", -1, "[1111:2222:3333:4444:5555:6666:7777:8888%4294967295]"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.address);
        char text[ip6_text_size];
        ASSERT_NE(format_ip6(ip6(c.address), c.scope, text, sizeof(text)), nullptr);
        EXPECT_EQ(std::string(text), c.expected);
        std::string appended = "x";
        append_ip6(ip6(c.address), c.scope, appended);
        EXPECT_EQ(appended, "x" + c.expected);
    }
}

TEST(addr_text, format_ip6_refuses_a_buffer_too_small_instead_of_overrunning_it)
{
    // The text needs 13 characters and a terminator, so eight bytes cannot hold it. The appending
    // form has no such limit.
    char text[8] = "canary";
    EXPECT_EQ(format_ip6(ip6("2001:db8::1"), 0, text, sizeof(text)), nullptr);
    std::string appended;
    append_ip6(ip6("2001:db8::1"), 0, appended);
    EXPECT_EQ(appended, "[2001:db8::1]");
}

TEST(addr_text, parse_ip4_accepts_dotted_and_classic_forms_but_not_the_broadcast_alias)
{
    struct case_t {
        const char* text;
        bool accepted;
        const char* dotted;
    };
    // "1234" is one 32-bit number, 4 * 256 + 210. In "10.1" the last part fills the remaining
    // three bytes. 0xffffffff is refused although the dotted form of the same value is accepted.
    const case_t cases[] = {
        {"10.1.2.3", true, "10.1.2.3"},
        {"1234", true, "0.0.4.210"},
        {"255.255.255.255", true, "255.255.255.255"},
        {"0xffffffff", false, ""},
        {"10.1", true, "10.0.0.1"},
        {"host.example", false, ""},
        {"", false, ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        in_addr address = {};
        ASSERT_EQ(parse_ip4(c.text, address), c.accepted);
        if (!c.accepted)
            continue;
        std::string text;
        append_ip4(address.s_addr, text, true);
        EXPECT_EQ(text, c.dotted);
    }
}

} // namespace
