/*
 * Pins down the text that format_endpoint gives for tcp, udp and local socket endpoints under its
 * three flags: protocol prefix, reverse lookup and port. The first two tests are tables that need
 * no name server. The fixture then gives the resolver a DNS peer holding two reverse records, for
 * the cases where an address becomes a name or the lookup fails.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <string>

#include "net/dns_channel.h"
#include "net2/detail/ip.h"
#include "net2/detail/unix.h"
#include "tests/peers/dns_peer.h"

namespace {

using boost::asio::ip::address_v6;
using boost::asio::ip::make_address;
typedef boost::asio::ip::tcp::endpoint tcp_endpoint;
typedef boost::asio::ip::udp::endpoint udp_endpoint;
typedef boost::asio::local::stream_protocol::endpoint unx_endpoint;
typedef boost::asio::local::datagram_protocol::endpoint udx_endpoint;

boost::asio::ip::address scoped_v6(const char* text, unsigned long scope) {
  address_v6 v6 = make_address(text).to_v6();
  // The scope can be set only on the IPv6 type, so the address is unwrapped first; to_v6() throws
  // if the text was IPv4.
  v6.scope_id(scope);
  return v6;
}

// The fields stand in the order of format_endpoint's arguments: {true, false, true} means prefix,
// no lookup, port.
struct flags_t {
  bool protocol;
  bool resolve;
  bool port;
};

TEST(endpoint_text, ip_endpoints_as_a_table) {
  // The link-local rows need the real index of the interface, because it is turned back into the
  // name "lo".
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  struct case_t {
    const char* name;
    boost::asio::ip::address address;
    unsigned short port;
    flags_t flags;
    const char* tcp;
    const char* udp;
  };
  // A link-local scope is written as the interface name, as in fe80::1%lo, other scopes as a
  // number, as in fd00::1%7, and scope 0 not at all. A numeric IPv6 address gets no brackets even
  // before a port, so ::1 with port 4000 reads ::1:4000.
  const case_t cases[] = {
      {"v4 all flags", make_address("10.1.2.3"), 2193, {true, false, true}, "tcp/10.1.2.3:2193", "udp/10.1.2.3:2193"},
      {"v4 bare", make_address("10.1.2.3"), 2193, {false, false, false}, "10.1.2.3", "10.1.2.3"},
      {"v4 port only", make_address("127.0.0.1"), 80, {false, false, true}, "127.0.0.1:80", "127.0.0.1:80"},
      {"v4 protocol only", make_address("127.0.0.1"), 80, {true, false, false}, "tcp/127.0.0.1", "udp/127.0.0.1"},
      {"v6 no scope", make_address("::1"), 4000, {true, false, true}, "tcp/::1:4000", "udp/::1:4000"},
      {"v6 numeric scope", scoped_v6("fd00::1", 7), 4000, {false, false, false}, "fd00::1%7", "fd00::1%7"},
      {"v6 numeric scope with port", scoped_v6("fd00::1", 7), 1, {true, false, true}, "tcp/fd00::1%7:1",
       "udp/fd00::1%7:1"},
      {"link-local on lo", scoped_v6("fe80::1", lo), 4000, {true, false, true}, "tcp/fe80::1%lo:4000",
       "udp/fe80::1%lo:4000"},
      {"link-local on lo bare", scoped_v6("fe80::1", lo), 4000, {false, false, false}, "fe80::1%lo", "fe80::1%lo"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // The same row goes through the tcp and the udp endpoint type; the two texts differ at most in
    // their prefix.
    EXPECT_EQ(net2::detail::ip::format_endpoint(tcp_endpoint(c.address, c.port), c.flags.protocol, c.flags.resolve,
                                                c.flags.port),
              c.tcp);
    EXPECT_EQ(net2::detail::ip::format_endpoint(udp_endpoint(c.address, c.port), c.flags.protocol, c.flags.resolve,
                                                c.flags.port),
              c.udp);
  }
}

TEST(endpoint_text, unix_endpoints_ignore_the_resolve_and_port_flags) {
  struct case_t {
    flags_t flags;
    const char* unx;
    const char* udx;
  };
  // The double slash is the one ending the prefix followed by the one that begins the absolute
  // path.
  const case_t cases[] = {
      {{true, false, false}, "unx//tmp/quelt/sock", "udx//tmp/quelt/sock"},
      {{true, true, true}, "unx//tmp/quelt/sock", "udx//tmp/quelt/sock"},
      {{false, false, false}, "/tmp/quelt/sock", "/tmp/quelt/sock"},
      {{false, true, true}, "/tmp/quelt/sock", "/tmp/quelt/sock"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.unx);
    const flags_t f = c.flags;
    EXPECT_EQ(net2::detail::unx::format_endpoint(unx_endpoint("/tmp/quelt/sock"), f.protocol, f.resolve, f.port),
              c.unx);
    EXPECT_EQ(net2::detail::unx::format_endpoint(udx_endpoint("/tmp/quelt/sock"), f.protocol, f.resolve, f.port),
              c.udx);
  }
}

// The reverse lookup reads the system's hosts file before DNS, so the names come from a DNS peer on loopback,
// the only server the resolver knows, for documentation addresses that no hosts file lists.
class endpoint_text_resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    dns::resolver::set_servers(peer.server());
    dns::resolver::set_timeout(1, 1);
    peer.add_ptr("44.2.0.192.in-addr.arpa", "named.test");
    peer.add_ptr("6.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa", "six.test");
  }

  peers::dns_peer_t peer;
};

TEST_F(endpoint_text_resolve, resolve_flag_writes_the_name_our_resolver_finds) {
  struct case_t {
    boost::asio::ip::address address;
    flags_t flags;
    const char* tcp;
  };
  // A name found for an IPv6 address is put in brackets, unlike the numeric form in the table
  // above.
  const case_t cases[] = {
      {make_address("192.0.2.44"), {true, true, true}, "tcp/named.test:2193"},
      {make_address("192.0.2.44"), {false, true, false}, "named.test"},
      {make_address("2001:db8::6"), {false, true, true}, "[six.test]:2193"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.tcp);
    EXPECT_EQ(net2::detail::ip::format_endpoint(tcp_endpoint(c.address, 2193), c.flags.protocol, c.flags.resolve,
                                                c.flags.port),
              c.tcp);
  }
  EXPECT_EQ(net2::detail::ip::format_endpoint(udp_endpoint(make_address("192.0.2.44"), 7), true, true, true),
            "udp/named.test:7");
}

TEST_F(endpoint_text_resolve, a_failed_reverse_lookup_passes_to_the_caller) {
  EXPECT_ANY_THROW(net2::detail::ip::format_endpoint(tcp_endpoint(make_address("192.0.2.45"), 1), true, true, true));
  // Without the flag there is no lookup at all.
  const size_t asked = peer.questions().size();
  EXPECT_EQ(net2::detail::ip::format_endpoint(tcp_endpoint(make_address("192.0.2.45"), 1), true, false, true),
            "tcp/192.0.2.45:1");
  EXPECT_EQ(peer.questions().size(), asked);
}

}  // namespace
