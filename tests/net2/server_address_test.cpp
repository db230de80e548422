/*
 * Checks the parsers that turn server specs and datagram server specs into endpoint descriptors.
 * The table tests parse inside outcome, which turns the descriptor, or one of the expected
 * exceptions, into a single string, so that a row can state a result or an error as plain text.
 * Descriptions start with 0 for the IP family and 1 for unix-domain sockets. Server specs are
 * tried both as comma-separated clauses and as a ready list of pairs. Datagram specs may carry
 * host names, so their fixture brings its own hosts file and DNS peer.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/dns_cache.h"
#include "net/dns_channel.h"
#include "net/net_exception.h"
#include "net2/detail/ip.h"
#include "net2/detail/unix.h"
#include "net2/address_parser.h"
#include "tests/peers/dns_peer.h"
#include "tests/support/temp_dir.h"

namespace {

// Appends the numeric scope for IPv6, so that a wrong interface index cannot hide behind the
// address text. The is_v6 check is needed because to_v6() throws for an IPv4 address. ::1 with
// port 4000 gives "::1:4000 scope 0".
std::string text_of(const net2::detail::tcp_endpoint_t& e) {
  std::string text = net2::detail::ip::format_endpoint(e, false, false, true);
  return e.address().is_v6() ? text + " scope " + std::to_string(e.address().to_v6().scope_id()) : text;
}

std::string text_of(const net2::detail::udp_endpoint_t& e) {
  std::string text = net2::detail::ip::format_endpoint(e, false, false, true);
  return e.address().is_v6() ? text + " scope " + std::to_string(e.address().to_v6().scope_id()) : text;
}

// Unlike the IP forms, this text keeps its protocol prefix: the path /run/d.sock gives
// "udx//run/d.sock".
std::string text_of(const net2::detail::udx_endpoint_t& e) { return net2::detail::unx::format_endpoint(e, true, 0, 0); }

// Describes the local endpoint and, when there is one, the multicast group. Unexpected state is
// added as extra words instead of being asserted, so such a descriptor simply fails to match its
// row.
template <class endpoint_t>
std::string text_of(const net2::discovery_descriptor<endpoint_t>& d) {
  std::string text = "local " + text_of(d.m_local);
  if (d.m_group) text += " group " + text_of(*d.m_group);
  // A parsed descriptor must have the first flag off and the second on.
  if (d.m_first_flag || !d.m_second_flag) text += " wrong flags";
  // The text parsers fill none of the four lists, so content in one of them must show up as a
  // mismatch.
  if (!d.m_allowed_peers.empty() || !d.m_denied_peers.empty() || !d.m_allowed_requests.empty() ||
      !d.m_denied_requests.empty()) {
    text += " sequences filled";
  }
  return text;
}

// "<alternative>:<name> <stream endpoint>[, <discovery>]".
struct describe_t : boost::static_visitor<std::string> {
  // The leading number is written out for the type the overload takes and is not read from the
  // variant, so it names the family whatever the order of the alternatives.
  std::string operator()(const net2::detail::ip_server_descriptor& s) const {
    std::string text = "0:" + s.m_name + " " + text_of(s.m_stream);
    return s.m_discovery ? text + ", " + text_of(*s.m_discovery) : text;
  }
  std::string operator()(const net2::detail::unx::detail::server_descriptor& s) const {
    std::string text = "1:" + s.m_name + " " + net2::detail::unx::format_endpoint(s.m_stream, true, 0, 0);
    // Reports only that discovery is present and not what it contains.
    return s.m_discovery ? text + ", discovery" : text;
  }
  std::string operator()(const net2::detail::udp_discovery_descriptor& d) const { return "0:" + text_of(d); }
  std::string operator()(const net2::detail::udx_discovery_descriptor& d) const { return "1:" + text_of(d); }
};

// Serves both the server and the datagram variant. describe_t needs an overload for each
// alternative, so adding an alternative without one breaks the build instead of a test.
template <class variant_t>
std::string describe(const variant_t& v) {
  return boost::apply_visitor(describe_t(), v);
}

// Runs the parse; the description, or "error: " and the text of a spec_parse_error, bad_lexical_cast,
// network_exception or system error.
template <class parse_t>
std::string outcome(parse_t&& parse) {
  // An exception of another type passes through and GoogleTest reports it as a failure, so a row
  // cannot match it by accident.
  try {
    return describe(parse());
  } catch (const net2::spec_parse_error_shell_t& e) {
    return std::string("error: ") + e.what();
  } catch (const boost::bad_lexical_cast&) {
    // The library's own message is left out, so rows do not depend on its wording.
    return "error: bad_lexical_cast";
  } catch (const network_exception_shell_t& e) {
    return std::string("network error: ") + e.what();
  } catch (const boost::system::system_error& e) {
    // Gives the number, because the message text for an errno value depends on the platform.
    return "system error " + std::to_string(e.code().value());
  }
}

TEST(server_spec, text_form_gives_descriptors_or_exact_errors) {
  // The index of the loopback interface differs between machines, so the expected scope is
  // computed here. Zero means that no such interface exists.
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  const std::string scope = " scope " + std::to_string(lo);
  struct case_t {
    std::string spec;
    std::string expected;
  };
  // Properties left out fall back to the name rizir, port 2193 and, for unix, /tmp/divodu.
  // Discovery reuses the stream's address and port, and a group appears only when discovery and
  // multicast are both yes. The family must be the first clause, names are case-sensitive, and a
  // repeated name takes the last value. The long unix path is "/" plus 107 characters, 108 in all,
  // which leaves no room for the terminator in a Linux socket address.
  const case_t cases[] = {
      {"ip(),port(2193)", "0:rizir 0.0.0.0:2193"},
      {"ip([])", "0:rizir :::2193 scope 0"},
      {"ip(10.0.0.5), port(4000), name(alpha), discovery(yes)",
       "0:alpha 10.0.0.5:4000, local 10.0.0.5:4000"},
      {"ip(10.0.0.5), port(4000), name(alpha), discovery(yes), multicast(YES)",
       "0:alpha 10.0.0.5:4000, local 10.0.0.5:4000 group 231.0.0.1:4000"},
      {"ip([::1]), port(4000), discovery(Yes), multicast(yes)",
       "0:rizir ::1:4000 scope 0, local ::1:4000 scope 0 group ff18::e700:1:4000 scope 0"},
      {"ip([fe80::1%lo]),discovery(yes),multicast(yes),multicast-group([ff02::1])",
       "0:rizir fe80::1%lo:2193" + scope + ", local fe80::1%lo:2193" + scope + " group ff02::1:2193 scope 0"},
      {"ip([fe80::1%7])", "0:rizir fe80::1%7:2193 scope 7"},
      {"ip(10.0.0.5),multicast(yes),multicast-group(239.1.1.1),discovery(no)", "0:rizir 10.0.0.5:2193"},
      {"ip(10.0.0.5),discovery(yes),multicast(no),multicast-group(239.1.1.1)",
       "0:rizir 10.0.0.5:2193, local 10.0.0.5:2193"},
      {"ip(10.0.0.5),discovery(yes),multicast(yes),multicast-group(239.1.1.1)",
       "0:rizir 10.0.0.5:2193, local 10.0.0.5:2193 group 239.1.1.1:2193"},
      {" ip ( 10.0.0.5 ) trailing ,name( ),port(65535)", "0:rizir 10.0.0.5:65535"},
      {"ip(10.0.0.5),name(a),name(b)", "0:b 10.0.0.5:2193"},
      {"unix(),name(beta)", "1:beta unx//tmp/divodu"},
      {"unix(/var/run/s.sock)", "1:rizir unx//var/run/s.sock"},
      // Errors.
      {"", "error: empty server spec"},
      {"port(4000),ip(10.0.0.5)", "error: unknown protocol family name port"},
      {"IP(10.0.0.5)", "error: unknown protocol family name IP"},
      {"ip(10.0.0.5),Port(4000)", "error: unknown property Port in server spec"},
      {"unix(/s),port(1)", "error: unknown property port in server spec"},
      {"ip(10.0.0.5),discovery(maybe)",
       "error: cannot process value \"maybe\" of attribute \"discovery\" as boolean yes/no"},
      {"ip(10.0.0.5),multicast()", "error: cannot process value \"\" of attribute \"multicast\" as boolean yes/no"},
      {"ip([fe80::1%lo]),multicast-group(ff02::1)",
       "error: discovery property specify ipv4 address, and ip property has ipv6 address"},
      {"ip(10.0.0.5", "error: there is no opening or closing brace in clause 'ip(10.0.0.5'"},
      {"ip(10.0.0.5)", "0:rizir 10.0.0.5:2193"},
      {"ip(10.0.0.5),,", "error: there is no opening or closing brace in clause ''"},
      {"ip)10.0.0.5(", "error: there is no opening or closing brace in clause 'ip)10.0.0.5('"},
      {"ip(localhost)", "error: cannot parse localhost, because of "},
      {"ip([10.0.0.5])", "error: cannot parse 10.0.0.5, because of "},
      {"ip(10.0.0.5),discovery(yes),multicast(yes),multicast-group(nowhere)",
       "error: cannot parse nowhere, because of "},
      {"ip([fe80::1%nosuchif])", "network error: scope id \"nosuchif\" is invalid because of it is not an interface "
                                 "name and "},
      {"ip(10.0.0.5),port(65536)", "error: bad_lexical_cast"},
      {"ip(10.0.0.5),port(http)", "error: bad_lexical_cast"},
      {"ip(10.0.0.5),port()", "error: bad_lexical_cast"},
      {"unix(/" + std::string(107, 'p') + ")", "system error " + std::to_string(ENAMETOOLONG)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE("spec <" + c.spec + ">");
    const std::string got = outcome([&] { return net2::parse_server_spec(c.spec); });
    // Error texts that end in a conversion's own words are compared up to them.
    if (c.expected.size() > 1 && c.expected.back() == ' ') {
      // A result shorter than the expected prefix also compares unequal, so a cut-off message
      // still fails.
      EXPECT_EQ(got.compare(0, c.expected.size(), c.expected), 0) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(server_spec, negative_ports_fail_instead_of_wrapping) {
  // Wrapped to 16 bits these would turn into valid ports: -1 into 65535, -65535 into 1, and both
  // -0 and -65536 into 0.
  for (const char* port : {"-1", "-0", "-65535", "-65536"}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(outcome([&] { return net2::parse_server_spec("ip(10.0.0.5),port(" + std::string(port) + ")"); }),
              "error: bad_lexical_cast");
    // The list form hands over the value without splitting any text, so both ways into the port
    // conversion are covered.
    EXPECT_EQ(outcome([&] { return net2::parse_server_spec(net2::spec_t{{"ip", "10.0.0.5"}, {"port", port}}); }),
              "error: bad_lexical_cast");
  }
}

TEST(server_spec, port_texts_beyond_sixteen_bits_are_refused_as_conversion_errors) {
  struct case_t {
    std::string port;
    std::string expected;
  };
  const std::string refused = "error: bad_lexical_cast";
  // Several values would look valid if high bits were dropped: 70000 would become 4464, 4294967377
  // is 2^32 + 81 and would become 81, and 18446744073709551617 is 2^64 + 1 and would become 1.
  // Leading zeros stay decimal, so 00080 is port 80. A single plus sign is accepted, but not a
  // sign alone or two of them.
  const case_t cases[] = {
      {"0", "0:rizir 10.0.0.5:0"},
      {"65535", "0:rizir 10.0.0.5:65535"},
      {"00080", "0:rizir 10.0.0.5:80"},
      {"65536", refused},
      {"70000", refused},
      {"99999", refused},
      {"655350", refused},
      {"4294967296", refused},
      {"4294967377", refused},
      {"18446744073709551617", refused},
      {std::string(30, '9'), refused},
      {"123456789012345678901234567890", refused},
      {"-70000", refused},
      {"-" + std::string(30, '9'), refused},
      {"80x", refused},
      {"+80", "0:rizir 10.0.0.5:80"},
      {"+", refused},
      {"++80", refused},
      // lexical_cast multiplied 10^5 (mod 2^16) by a non-digit's value here, past the range of int.
      {"9.99999", refused},
      {"1 00000", refused},
      {"1-00000", refused},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE("port <" + c.port + ">");
    EXPECT_EQ(outcome([&] { return net2::parse_server_spec("ip(10.0.0.5),port(" + c.port + ")"); }), c.expected);
    EXPECT_EQ(outcome([&] { return net2::parse_server_spec(net2::spec_t{{"ip", "10.0.0.5"}, {"port", c.port}}); }),
              c.expected);
  }
}

TEST(server_spec, a_repeated_ip_property_decides_the_family_anew) {
  struct case_t {
    std::string spec;
    std::string expected;
  };
  // An empty ip() means the IPv4 wildcard, so it switches an IPv6 spec back to IPv4 just as a
  // written address does. In the last two rows only the place of the group differs: before the
  // second ip it meets IPv6 and fails, after it the group matches IPv4.
  const case_t cases[] = {
      {"ip([::1]),ip(10.0.0.5)", "0:rizir 10.0.0.5:2193"},
      {"ip([::1]),ip()", "0:rizir 0.0.0.0:2193"},
      {"ip(10.0.0.5),ip([::1])", "0:rizir ::1:2193 scope 0"},
      // The group is read against the family in force when it is applied.
      {"ip([::1]),multicast-group(239.1.1.1),ip(10.0.0.5),discovery(yes),multicast(yes)",
       "error: discovery property specify ipv4 address, and ip property has ipv6 address"},
      {"ip([::1]),ip(10.0.0.5),multicast-group(239.1.1.1),discovery(yes),multicast(yes)",
       "0:rizir 10.0.0.5:2193, local 10.0.0.5:2193 group 239.1.1.1:2193"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE("spec <" + c.spec + ">");
    EXPECT_EQ(outcome([&] { return net2::parse_server_spec(c.spec); }), c.expected);
  }
}

// Renames the descriptor through its virtual use_set_name; its name afterwards.
struct rename_t : boost::static_visitor<std::string> {
  // Takes the descriptor by non-const reference, so the rename changes the one inside the variant
  // and the name read back is the stored one.
  template <class descriptor_t>
  std::string operator()(descriptor_t& server) const {
    server.use_set_name();
    return server.m_name;
  }
};

TEST(server_spec, use_set_name_names_either_family_dummy) {
  for (const char* spec : {"ip(10.0.0.5),name(alpha)", "ip(10.0.0.5)", "unix(/s),name(beta)"}) {
    SCOPED_TRACE(spec);
    // Held in a non-const variable because the visitor writes into it.
    net2::detail::server_descriptors_variant server = net2::parse_server_spec(spec);
    // The fixed name replaces a given name such as alpha as well as the default rizir.
    EXPECT_EQ(boost::apply_visitor(rename_t(), server), "dummy");
  }
}

TEST(server_spec, list_form_moves_ip_to_the_front_and_trims_blanks) {
  struct case_t {
    const char* label;
    net2::spec_t spec;
    std::string expected;
  };
  const case_t cases[] = {
      {"ip moved first", {{"port", "4000"}, {"ip", "10.0.0.5"}}, "0:rizir 10.0.0.5:4000"},
      {"blanks trimmed", {{" ip ", " 10.0.0.5 "}, {" name", "gamma "}}, "0:gamma 10.0.0.5:2193"},
      {"last ip first", {{"ip", "10.0.0.5"}, {"port", "4000"}, {"ip", "10.0.0.6"}}, "0:rizir 10.0.0.5:4000"},
      {"unix not moved", {{"name", "beta"}, {"unix", "/s"}}, "error: unknown protocol family name name"},
      {"unix first", {{"unix", ""}, {"name", "beta"}}, "1:beta unx//tmp/divodu"},
      {"values with commas and braces", {{"unix", "/a,b(c)"}}, "1:rizir unx//a,b(c)"},
      {"empty", {}, "error: empty server spec"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome([&] { return net2::parse_server_spec(c.spec); }), c.expected);
  }
}

// Names come from a hosts file of the test and a loopback DNS peer that knows nothing. Nothing is sent to the
// addresses parsed here.
class dg_server_spec : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string hosts = dir.write("hosts", "10.1.1.1 unicast.test\n239.2.2.2 group.test\n");
    // c-ares reads the hosts file named by this variable instead of the system's, so the two test
    // names resolve the same way on every machine.
    setenv("CARES_HOSTS", hosts.c_str(), 1);
    // Names missing from the hosts file go to the loopback peer, so a lookup never leaves the
    // machine. The peer is a member and therefore already exists when SetUp runs.
    dns::resolver::set_servers(peer.server());
    dns::resolver::set_timeout(1, 1);
  }

  test_support_n::temp_dir_t dir;
  peers::dns_peer_t peer;
};

TEST_F(dg_server_spec, texts_give_local_endpoints_and_groups_or_exact_errors) {
  struct case_t {
    std::string spec;
    std::string expected;
  };
  // A multicast address becomes the group, with the local address after the dash or the wildcard
  // if none follows; a unicast address is the local endpoint and has no group. The port comes from
  // the first part, so 5000 wins over 6000, yet the local part's port must still resolve, as the
  // row with "x" shows. Text after a second dash is dropped. Without a protocol the spec is read
  // as udp.
  const case_t cases[] = {
      {"udp/", "0:local 0.0.0.0:2193 group 231.0.0.1:2193"},
      {"", "0:local 0.0.0.0:2193 group 231.0.0.1:2193"},
      {"udp/10.0.0.5:4000", "0:local 10.0.0.5:4000"},
      {"10.0.0.5:4000", "0:local 10.0.0.5:4000"},
      {"udp/239.1.1.1:5000-10.0.0.5", "0:local 10.0.0.5:5000 group 239.1.1.1:5000"},
      {"udp/239.1.1.1:5000-10.0.0.5:6000-ignored", "0:local 10.0.0.5:5000 group 239.1.1.1:5000"},
      {"udp/239.1.1.1:5000-", "0:local 0.0.0.0:5000 group 239.1.1.1:5000"},
      {"udp/group.test:5000-unicast.test", "0:local 10.1.1.1:5000 group 239.2.2.2:5000"},
      {"udp/[]", "0:local :::2193 scope 0 group ff18::e700:1:2193 scope 0"},
      {"udp/[ff02::1]:7000", "0:local :::7000 scope 0 group ff02::1:7000 scope 0"},
      {"udp/[::1]:7000", "0:local ::1:7000 scope 0"},
      {"udx/", "1:local udx//tmp/divodu"},
      {"udx//run/d.sock", "1:local udx//run/d.sock"},
      // Errors.
      {"tcp/x", "error: stream protocol tcp in datagram server spec"},
      {"unx/x", "error: stream protocol unx in datagram server spec"},
      {"sctp/x", "error: unknown protocol name sctp"},
      {"UDP/x", "error: unknown protocol name UDP"},
      {"udp/[::1", "error: there is no trailing bracket in ipv6 spec"},
      {"udp/10.0.0.5:65536",
       "error: unable to resolve \"10.0.0.5:65536\" because of unable to resolve service name \"65536\""},
      {"udp/239.1.1.1-10.0.0.5:x-y",
       "error: unable to resolve \"10.0.0.5:x\" because of unable to resolve service name \"x\""},
      {"udx/" + std::string(108, 'p'), "system error " + std::to_string(ENAMETOOLONG)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE("spec <" + c.spec + ">");
    EXPECT_EQ(outcome([&] { return net2::parse_dg_server_spec(c.spec); }), c.expected);
  }
}

// A name the resolver answers without error but with no address: the cache holds such an answer.
TEST_F(dg_server_spec, a_token_without_any_address_is_a_parse_error) {
  // The cache has to be running before current_cache() is used to plant the answer.
  dns::cache::start(60, 60);
  // An empty address list stored with a default result stands for a lookup that succeeded and
  // found nothing, which is a different path from a failed lookup.
  dns::current_cache()->name_ip4.put("empty.test", boost::make_shared<std::vector<in_addr>>(),
                                     boost::make_shared<dns::result_t>());
  const std::string first = outcome([] { return net2::parse_dg_server_spec("udp/empty.test:4000"); });
  // The group is a literal address and parses, so here it is the local part after the dash that
  // has no address.
  const std::string second = outcome([] { return net2::parse_dg_server_spec("udp/239.1.1.1-empty.test"); });
  // Both parses come before this, because the planted answer exists only in the cache.
  dns::cache::stop();
  // The message quotes the token that failed, with its port if it had one, and not the whole spec.
  EXPECT_EQ(first, "error: no address found for \"empty.test:4000\" in datagram server spec");
  EXPECT_EQ(second, "error: no address found for \"empty.test\" in datagram server spec");
}

}  // namespace
