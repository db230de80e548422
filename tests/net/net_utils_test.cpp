/*
 * Runs the socket helpers against real kernel objects: Unix socket pairs, a loopback HTTP peer and
 * the host's own interfaces. The checks cover address texts, URL encoding, interface listing,
 * timed waits and socket options. Failures are checked by the channel each helper uses: a return
 * value with errno, a raised exception, or a line in the capture logger. Tests that read the log
 * install the logger first and call the installer again with -1 when done.
 */
#include "net/net_utils.h"

#include "kern/exception.h"
#include "net/net_exception.h"
#include "tests/net/log_capture.h"
#include "tests/peers/http_peer.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

using test_support_n::temp_dir_t;

namespace {

// Takes the port in host order and stores it in network order. A bad address text is recorded with
// EXPECT, because ASSERT cannot be used in a function that returns a value.
sockaddr_in ip4_address(const char* text, unsigned short port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, text, &address.sin_addr), 1);
    return address;
}

// Serves the checks whose tail varies from run to run, such as a port picked by the kernel or the
// system's error text.
bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Two connected Unix stream sockets, closed when the test's scope ends. The descriptors start at
// -1 before the constructor body runs, so a failed socketpair leaves nothing to close.
struct socket_pair_t {
    socket_pair_t() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~socket_pair_t()
    {
        for (int fd : fds) {
            if (fd >= 0)
                close(fd);
        }
    }
    int fds[2] = {-1, -1};
};

TEST(net_utils, address_texts_add_the_port_only_when_asked)
{
    const sockaddr_in ip4 = ip4_address("10.1.2.3", 8080);
    std::string text;
    net_n::print_ip_addr(&ip4, text, false, false);
    EXPECT_EQ(text, "10.1.2.3");
    text.clear();
    net_n::print_ip_addr(&ip4, text, false, true);
    EXPECT_EQ(text, "10.1.2.3:8080");

    sockaddr_in6 ip6 = {};
    ip6.sin6_family = AF_INET6;
    ip6.sin6_port = htons(443);
    // The scope id belongs inside the brackets after a percent sign, so 9 gives "[2001:db8::5%9]"
    // with the port following.
    ip6.sin6_scope_id = 9;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::5", &ip6.sin6_addr), 1);
    text.clear();
    net_n::print_ip6_addr(&ip6, text, false, true);
    EXPECT_EQ(text, "[2001:db8::5%9]:443");
}

TEST(net_utils, decode_name_names_every_family)
{
    const sockaddr_in ip4 = ip4_address("192.0.2.1", 53);
    std::string text;
    EXPECT_EQ(net_n::decode_name(reinterpret_cast<const char*>(&ip4), sizeof(ip4), text), AF_INET);
    EXPECT_EQ(text, "192.0.2.1:53");

    // A family that is neither IPv4, IPv6 nor Unix still yields a text, made from its number, and
    // the number itself is returned.
    sockaddr_storage other = {};
    other.ss_family = 17;
    text.clear();
    EXPECT_EQ(net_n::decode_name(reinterpret_cast<const char*>(&other), sizeof(other), text), 17);
    EXPECT_EQ(text, "family/#17");
}

TEST(net_utils, unix_names_are_unnamed_abstract_or_a_path)
{
    socket_pair_t pair;
    std::string text;
    // socketpair binds no name to either end, hence the unnamed marker.
    EXPECT_EQ(net_n::get_my_name(pair.fds[0], text), AF_UNIX);
    EXPECT_EQ(text, ":unn:");

    const int abstract = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string abstract_name = "quelt-net-test-" + std::to_string(getpid());
    // On Linux a zero first byte in sun_path marks an abstract name, so the text is copied from
    // the second byte on.
    std::memcpy(address.sun_path + 1, abstract_name.data(), abstract_name.size());
    // The length has to stop right after the name, counting the leading zero byte: in an abstract
    // name, trailing zeros would be part of it.
    ASSERT_EQ(bind(abstract, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size())),
              0);
    text.clear();
    net_n::get_my_name(abstract, text);
    EXPECT_EQ(text, ":lnx:");
    close(abstract);

    const temp_dir_t directory;
    const std::string path = directory / "sock";
    const int bound = socket(AF_UNIX, SOCK_STREAM, 0);
    address = {};
    address.sun_family = AF_UNIX;
    // The path and its terminator must fit into sun_path, which strcpy does not check.
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    text.clear();
    net_n::get_my_name(bound, text);
    EXPECT_EQ(text, path);
    close(bound);
}

TEST(net_utils, socket_names_of_a_loopback_connection)
{
    // No request is sent here; the peer just supplies a listening port, so its handler can answer
    // with an empty string.
    peers::http_peer_t peer([](const peers::http_request_t&) { return std::string(); });
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = ip4_address("127.0.0.1", peer.port());
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    std::string peer_name;
    EXPECT_EQ(net_n::get_peer_name(fd, peer_name), AF_INET);
    EXPECT_EQ(peer_name, peer.address());
    std::string my_name;
    EXPECT_EQ(net_n::get_my_name(fd, my_name), AF_INET);
    // The kernel picks the local port, so just the address part can be foretold.
    EXPECT_TRUE(starts_with(my_name, "127.0.0.1:")) << my_name;
    EXPECT_EQ(close_socket(fd), 0);

    // The descriptor is closed by now, so the lookup fails; the result must be -1 and the caller's
    // text must stay as it was.
    std::string untouched = "keep";
    EXPECT_EQ(net_n::get_peer_name(fd, untouched), -1);
    EXPECT_EQ(untouched, "keep");
}

TEST(net_utils, get_port_refuses_families_without_a_port)
{
    // The port comes back in host order although the address holds it in network order.
    EXPECT_EQ(net_n::get_port(ip4_address("127.0.0.1", 2193)), 2193);
    sockaddr_in unix_family = {};
    unix_family.sin_family = AF_UNIX;
    try {
        net_n::get_port(unix_family);
        FAIL() << "no error raised";
    } catch (const network_exception_shell_t& e) {
        EXPECT_STREQ(e.what(), "cannot extract port number because of unknown address family #1");
    }
}

TEST(net_utils, url_encode_keeps_only_unreserved_bytes)
{
    struct case_t {
        std::string text;
        std::string expected;
    };
    // Escapes use two uppercase hex digits per byte, so a newline becomes %0A and the single byte
    // 0xE9 becomes %E9. The slash is escaped too, which makes the function fit for single
    // components, not whole paths.
    const case_t cases[] = {
        {"a b&c", "a%20b%26c"},
        {"name=value+1%", "name%3Dvalue%2B1%25"},
        {"A-z_0.9~", "A-z_0.9~"},
        {"\xE9/\n", "%E9%2F%0A"},
        {"", ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        // The text already in out must survive, as the encoded bytes are appended to it.
        std::string out = "x=";
        net_n::url_encode(out, lstr_t(c.text));
        EXPECT_EQ(out, "x=" + c.expected);
    }
}

TEST(net_utils, my_host_name_is_never_empty)
{
    EXPECT_FALSE(net_n::my_host_name().empty());
}

TEST(net_utils, getifaddrs_lists_the_asked_family_and_dumps_it)
{
    capture_logger_t* log = install_capture_logger(12);
    const std::list<net_n::ifaddr_t> ip4 = net_n::getifaddrs(AF_INET);
    bool loopback_found = false;
    for (const net_n::ifaddr_t& entry : ip4) {
        EXPECT_EQ(entry.addr.get()->sa_family, AF_INET);
        EXPECT_EQ(entry.netmask.get()->sa_family, AF_INET);
        if (sockaddr_text(entry.addr) == "127.0.0.1") {
            loopback_found = true;
            EXPECT_TRUE(entry.loopback);
            EXPECT_TRUE(entry.up);
            EXPECT_EQ(sockaddr_text(entry.netmask), "255.0.0.0");
        }
    }
    EXPECT_TRUE(loopback_found);
    const std::vector<std::string> lines = log->texts();
    ASSERT_FALSE(lines.empty());
    const std::string count = std::to_string(ip4.size());
    // The first line counts the returned entries and uses the singular for exactly one.
    EXPECT_EQ(lines.front(), "[If] Found " + count + (ip4.size() == 1 ? " network address" : " network addresses"));
    EXPECT_TRUE(has_line(lines, "[If] Name     : lo"));

    for (const net_n::ifaddr_t& entry : net_n::getifaddrs(AF_INET6)) {
        ASSERT_EQ(entry.addr.get()->sa_family, AF_INET6);
        // A scope id is demanded of every IPv6 entry, not just link-local ones. On a host without
        // IPv6 addresses the loop has nothing to check.
        EXPECT_NE(reinterpret_cast<const sockaddr_in6*>(entry.addr.get())->sin6_scope_id, 0u) << entry.name;
    }
    install_capture_logger(-1);
}

TEST(net_utils, getifaddrs_refuses_an_unknown_family)
{
    try {
        net_n::getifaddrs(17);
        FAIL() << "no error raised";
    } catch (const BUG_exception_shell_t& e) {
        EXPECT_STREQ(e.what(), "proto family 17 not supported");
    }
}

TEST(net_utils, sockaddr_text_of_empty_and_foreign_addresses)
{
    EXPECT_EQ(sockaddr_text(net_n::sockaddr_t()), "Null address");
    // A default-built address holds none, which has its own text, distinct from that of a family
    // the function cannot print.
    net_n::sockaddr_t foreign(sizeof(sockaddr_un));
    foreign.get()->sa_family = AF_UNIX;
    EXPECT_EQ(sockaddr_text(foreign), "Invalid address");
}

TEST(net_utils, waits_time_out_report_data_and_refused_connections)
{
    socket_pair_t pair;
    // Cleared first so that a stale value cannot pass for the timeout. A zero gap returns false
    // with ETIMEDOUT when no data is there.
    errno = 0;
    EXPECT_FALSE(wait_readable(pair.fds[0], timegap_t(0, timegap_t::second)));
    EXPECT_EQ(errno, ETIMEDOUT);

    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_readable(pair.fds[0], timegap_t(50, timegap_t::millisecond)));
    // Just the lower bound is checked, since a busy machine may wake the waiter much later.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));

    // The socket has buffer space already, so even a negative gap must report it as writable.
    EXPECT_TRUE(wait_writable(pair.fds[0], timegap_t(-5, timegap_t::second)));
    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    EXPECT_TRUE(wait_readable(pair.fds[0], timegap_t(1, timegap_t::second)));

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(set_blocking(fd, false));
    const sockaddr_in refused = ip4_address("127.0.0.1", peers::refused_port());
    // A non-blocking connect may be refused at once or still be under way; both are accepted.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&refused), sizeof(refused)) != 0) {
        ASSERT_TRUE(connect_in_progress() || errno == ECONNREFUSED);
        // True means here that the attempt has ended, not that it succeeded: the refusal shows up
        // in get_socket_error.
        EXPECT_TRUE(wait_connected(fd, timegap_t(2, timegap_t::second)));
        EXPECT_EQ(get_socket_error(fd), ECONNREFUSED);
    }
    close(fd);
}

TEST(net_utils, socket_modes_and_options_report_their_failures)
{
    socket_pair_t pair;
    EXPECT_TRUE(net_n::set_nonblock(pair.fds[0], "[Test]"));
    EXPECT_NE(fcntl(pair.fds[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(set_blocking(pair.fds[0], true));
    EXPECT_EQ(fcntl(pair.fds[0], F_GETFL) & O_NONBLOCK, 0);

    capture_logger_t* log = install_capture_logger(2);
    errno = 0;
    EXPECT_FALSE(net_n::set_nonblock(-1, "[Test]"));
    // The failure is logged before the call returns, yet errno must still hold the cause.
    EXPECT_EQ(errno, EBADF);
    const std::vector<std::string> lines = log->texts();
    ASSERT_EQ(lines.size(), 1u);
    // The descriptor is printed as an unsigned 32-bit number, so -1 reads 4294967295.
    EXPECT_TRUE(starts_with(lines[0], "[Test] Cannot set socket #4294967295 in non-blocking mode because of "))
        << lines[0];
    // With a null prefix the call still fails but logs nothing, so the count stays at 1.
    EXPECT_FALSE(net_n::set_nonblock(-1, nullptr));
    EXPECT_EQ(log->texts().size(), 1u);
    install_capture_logger(-1);

    try {
        // A Unix socket has no TCP options, which makes the call fail and raise an error caught
        // here as an HTTP one.
        set_tcp_nodelay(pair.fds[0]);
        FAIL() << "no error raised";
    } catch (const http_exception_shell_t& e) {
        EXPECT_TRUE(starts_with(e.what(), "unable to set TCP_NODELAY socket option because of ")) << e.what();
    }
    // Setting the error by hand shows that connect_in_progress goes by the last socket error
    // alone, with no connect needed.
    set_socket_error(EINPROGRESS);
    EXPECT_TRUE(connect_in_progress());
}

} // namespace
