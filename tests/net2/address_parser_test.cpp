/*
 * Checks net2::parse_client_spec, which turns one client entry into a list of endpoint variants or
 * throws. The helper parsed() renders each variant through describe_t, so the tables compare
 * protocol, address, port and order as plain strings. The fixture points name lookups at its own
 * hosts file and DNS peer before a test body runs. The tests cover accepted and rejected forms,
 * failures whose text comes partly from the resolver, and the length limit of socket paths.
 */
#include "net2/address_parser.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/dns_channel.h"
#include "net2/detail/ip.h"
#include "net2/detail/unix.h"
#include "tests/peers/dns_peer.h"
#include "tests/support/temp_dir.h"

namespace {

// "<alternative>:<text>", with the scope id in decimal for IPv6 endpoints.
struct describe_t : boost::static_visitor<std::string> {
  template <class endpoint_t>
  std::string ip(const endpoint_t& e, int index) const {
    // The second flag is off, so the address stays numeric and no reverse lookup is made.
    std::string text = std::to_string(index) + ":" + net2::detail::ip::format_endpoint(e, true, false, true);
    // The text may show an interface name, as in fe80::1%lo, so the number is added to pin the
    // scope the endpoint holds. The check comes first because to_v6() throws for an IPv4 address.
    if (e.address().is_v6()) text += " scope " + std::to_string(e.address().to_v6().scope_id());
    return text;
  }
  std::string operator()(const net2::detail::tcp_endpoint_t& e) const { return ip(e, 0); }
  std::string operator()(const net2::detail::udp_endpoint_t& e) const { return ip(e, 2); }
  std::string operator()(const net2::detail::unx_endpoint_t& e) const {
    return "1:" + net2::detail::unx::format_endpoint(e, true, false, false);
  }
  std::string operator()(const net2::detail::udx_endpoint_t& e) const {
    return "3:" + net2::detail::unx::format_endpoint(e, true, false, false);
  }
};

std::vector<std::string> parsed(const std::string& entry) {
  std::vector<std::string> out;
  for (const net2::detail::endpoints_variant& v : net2::parse_client_spec(entry)) {
    out.push_back(boost::apply_visitor(describe_t(), v));
    // The leading digit was fixed by the overload that ran, so this ties the endpoint's type to
    // its place in the variant: a udp endpoint must be alternative 2.
    EXPECT_EQ(static_cast<size_t>(v.which()), static_cast<size_t>(out.back()[0] - '0'));
  }
  return out;
}

// Names come from a hosts file of the test; the only DNS server the resolver knows is a peer on loopback that
// knows nothing. Nothing is sent to the 10.x addresses or a multicast group: they are only parsed.
class spec_parser : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string hosts = dir.write("hosts",
                                        "10.1.1.1 junkhost.test\n"
                                        "10.1.0.1 three.test\n"
                                        "10.1.0.2 three.test\n"
                                        "10.1.0.3 three.test\n");
    // setenv copies the text, so the local string may go away. The last argument replaces the
    // value left by an earlier test, whose directory was another one.
    setenv("CARES_HOSTS", hosts.c_str(), 1);
    dns::resolver::set_servers(peer.server());
    dns::resolver::set_timeout(1, 1);
  }

  test_support_n::temp_dir_t dir;
  peers::dns_peer_t peer;
};

TEST_F(spec_parser, entries_and_their_endpoints_or_exact_errors) {
  // The index of the loopback interface differs between machines, so the expected scope is built
  // at run time. Zero means there is no such interface.
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  // 107 bytes is the longest path that fits the 108 bytes of sun_path on Linux with its ending
  // zero. The case below drops one 'p' to make room for the leading slash, which gives 107 again.
  const std::string path107(107, 'p');
  struct case_t {
    std::string entry;
    std::vector<std::string> endpoints;
    std::string error;
  };
  // Without brackets the host ends at the first colon and the port at the next, so "tcp/::1" has
  // both empty and gets the defaults, and ":junk" after port 4000 is dropped. After a bracket the
  // whole rest is the service name, so "4000:5" fails. The protocol is what stands before the
  // first slash, which is nothing in "/tmp/sock".
  const case_t cases[] = {
      // Defaults.
      {"", {"0:tcp/127.0.0.1:2193"}, ""},
      {":", {"0:tcp/127.0.0.1:2193"}, ""},
      {":4000", {"0:tcp/127.0.0.1:4000"}, ""},
      {"tcp/", {"0:tcp/127.0.0.1:2193"}, ""},
      {"tcp/:", {"0:tcp/127.0.0.1:2193"}, ""},
      {"udp/", {"2:udp/231.0.0.1:2193"}, ""},
      {"udp/[]", {"2:udp/ff18::e700:1:2193 scope 0"}, ""},
      {"tcp/[]", {"0:tcp/::1:2193 scope 0"}, ""},
      {"unx/", {"1:unx//tmp/divodu"}, ""},
      {"udx/", {"3:udx//tmp/divodu"}, ""},
      // Host and bracket forms.
      {"10.0.0.5", {"0:tcp/10.0.0.5:2193"}, ""},
      {"10.0.0.5:4000", {"0:tcp/10.0.0.5:4000"}, ""},
      {"tcp/10.0.0.5:4000", {"0:tcp/10.0.0.5:4000"}, ""},
      {"tcp/::1", {"0:tcp/127.0.0.1:2193"}, ""},
      {"tcp/junkhost.test:4000:junk", {"0:tcp/10.1.1.1:4000"}, ""},
      {"tcp/[::1]:", {"0:tcp/::1:2193 scope 0"}, ""},
      {"tcp/[::1]:4000", {"0:tcp/::1:4000 scope 0"}, ""},
      {"udp/10.0.0.5:7", {"2:udp/10.0.0.5:7"}, ""},
      {"tcp/[fe80::1%lo]:4000", {"0:tcp/fe80::1%lo:4000 scope " + std::to_string(lo)}, ""},
      {"tcp/[fe80::1%7]:4000", {"0:tcp/fe80::1%7:4000 scope 7"}, ""},
      {"tcp/10.0.0.5:ssh", {"0:tcp/10.0.0.5:22"}, ""},
      {"tcp/three.test:9", {"0:tcp/10.1.0.1:9", "0:tcp/10.1.0.2:9", "0:tcp/10.1.0.3:9"}, ""},
      {"udx//var/run/x.sock", {"3:udx//var/run/x.sock"}, ""},
      {"unx/relative", {"1:unx/relative"}, ""},
      {"unx/with blank", {"1:unx/with blank"}, ""},
      {"unx//" + path107.substr(1), {"1:unx//" + path107.substr(1)}, ""},
      // Errors.
      {"tcp/[::1", {}, "there is no trailing bracket in ipv6 spec"},
      {"tcp/[::1]4000", {}, "there is no separator between name and port in ipv6 spec"},
      {"TCP/x", {}, "unknown protocol name TCP"},
      {"/tmp/sock", {}, "unknown protocol name "},
      {"sctp/x", {}, "unknown protocol name sctp"},
      {"udp/10.0.0.5:65536", {},
       "unable to resolve \"10.0.0.5:65536\" because of unable to resolve service name \"65536\""},
      {"tcp/[::1]:4000:5", {},
       "unable to resolve \"[::1]:4000:5\" because of unable to resolve service name \"4000:5\""},
      {"tcp/10.0.0.5:-1", {}, "unable to resolve \"10.0.0.5:-1\" because of unable to resolve service name \"-1\""},
      {"tcp/10.0.0.5:-65535", {},
       "unable to resolve \"10.0.0.5:-65535\" because of unable to resolve service name \"-65535\""},
      {"tcp/10.0.0.5:+80", {}, "unable to resolve \"10.0.0.5:+80\" because of unable to resolve service name \"+80\""},
      {"tcp/10.0.0.5:no-such-service", {},
       "unable to resolve \"10.0.0.5:no-such-service\" because of unable to resolve service name \"no-such-service\""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE("entry <" + c.entry + ">");
    // An empty error text marks a case that must parse; the others must throw and leave their
    // endpoints empty.
    if (c.error.empty()) {
      EXPECT_EQ(parsed(c.entry), c.endpoints);
      continue;
    }
    try {
      parsed(c.entry);
      ADD_FAILURE() << "no error";
    } catch (const net2::spec_parse_error_shell_t& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST_F(spec_parser, resolver_failures_carry_the_resolvers_text) {
  struct case_t {
    const char* entry;
    const char* prefix;
  };
  const case_t cases[] = {
      {"tcp/[fe80::1%nosuchif]:4000", "unable to resolve \"[fe80::1%nosuchif]:4000\" because of invalid interface"},
      {"tcp/nosuchhost.test:1", "unable to resolve \"nosuchhost.test:1\" because of cannot resolve address of host"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.entry);
    try {
      net2::parse_client_spec(c.entry);
      ADD_FAILURE() << "no error";
    } catch (const net2::spec_parse_error_shell_t& e) {
      // Compares only as many characters as the prefix has, because the rest of the message is the
      // resolver's own wording.
      EXPECT_EQ(std::string(e.what()).compare(0, std::string(c.prefix).size(), c.prefix), 0) << e.what();
    }
  }
}

TEST_F(spec_parser, a_unix_path_of_108_bytes_is_too_long) {
  for (const char* protocol : {"unx/", "udx/"}) {
    SCOPED_TRACE(protocol);
    try {
      // One byte more than the longest path accepted above. This failure is caught as a
      // system_error and told by its code, not by a message.
      net2::parse_client_spec(protocol + std::string(108, 'p'));
      ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code().value(), ENAMETOOLONG);
    }
  }
}

}  // namespace
