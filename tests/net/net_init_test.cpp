#include "net/net_init.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "net/dns_cache.h"
#include "net/dns_resolver.h"
#include "tests/peers/dns_peer.h"

namespace {

// In a child process only: a lookup that is let go once the exit has done all its clean-up.
std::atomic<bool> late_lookup_waits{false};
std::atomic<bool> exit_cleaned_up{false};
std::atomic<bool> late_lookup_ended{false};

// The loader's clean-up at exit runs this after every exit handler and every static object's destructor.
__attribute__((destructor)) void let_the_late_lookup_run()
{
    if (!late_lookup_waits)
        return;
    exit_cleaned_up = true;
    for (int i = 0; i < 2000 && !late_lookup_ended; ++i)
        usleep(5000);
}

// Runs in the child: a lookup holding the library, begun before the exit and going on after its clean-up, with a
// DNS cache and a server list that the exit would free. Writes what the lookup found to out, then exits with 0.
[[noreturn]] void exit_under_a_late_lookup(int out)
{
    peers::dns_peer_t* const names = new peers::dns_peer_t;
    names->add_a("late.test", "10.1.2.3");
    dns::resolver::set_servers(names->server() + "," + names->server());
    dns::cache::start(10, 10);
    late_lookup_waits = true;
    std::thread([hold = net_n::hold_library(), out] {
        while (!exit_cleaned_up)
            usleep(1000);
        std::string found;
        try {
            const sh_ip4_list_t addresses = dns::resolve_name0("late.test");
            found = addresses->empty() ? "no address" : inet_ntoa(addresses->front());
        } catch (const std::exception& e) {
            found = e.what();
        }
        if (write(out, found.data(), found.size()) < 0)
            found.clear();
        late_lookup_ended = true;
    }).detach();
    std::exit(0);
}

std::string read_all(int in)
{
    std::string text;
    for (;;) {
        pollfd ready = {in, POLLIN, 0};
        if (poll(&ready, 1, 20000) <= 0)
            return text + " (no end within 20 s)";
        char buffer[256];
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got <= 0)
            return text;
        text.append(buffer, static_cast<size_t>(got));
    }
}

TEST(net_init, a_lookup_that_outlives_the_exit_finds_the_resolver_and_the_cache_still_set_up)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ends[0]);
        exit_under_a_late_lookup(ends[1]);
    }
    close(ends[1]);
    const std::string found = read_all(ends[0]);
    close(ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(found, "10.1.2.3");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(net_init, constants_have_the_length_of_their_text)
{
    struct case_t {
        const lstr_t* constant;
        const char* text;
        d_uint32_t length;
    };
    const case_t cases[] = {
        {&net_n::lstr_CRLF, "\r\n", 2},
        {&net_n::lstr_HTTP, "HTTP/", 5},
        {&net_n::lstr_Identity, "IDENTITY", 8},
        {&net_n::lstr_LWS, " \t\n\r", 4},
        {&net_n::lstr_Proto, "http://", 7},
        {&net_n::lstr_TrEnc, "Transfer-Encoding", 17},
        {&net_n::lstr_form_urlencoded, "application/x-www-form-urlencoded", 33},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(c.constant->length, c.length);
        EXPECT_EQ(std::memcmp(c.constant->data, c.text, c.length), 0);
    }
}

TEST(net_init, network_banner_has_the_support_modules_form)
{
    EXPECT_EQ(network_banner(), "Quelt Network Layer  Build 9.00.0.201310220 (Linux/x86)");
}

// Registered twice by CMake: once without DIVODU_DEBUG_DNS and once with it set to an empty value.
TEST(net_init, dns_debug_switch_follows_the_environment_at_start_up)
{
    EXPECT_EQ(dns::debug::g_dns_debug, std::getenv("DIVODU_DEBUG_DNS") != nullptr);
    if (std::getenv("QUELT_TEST_EXPECT_DNS_DEBUG") != nullptr) {
        EXPECT_TRUE(dns::debug::g_dns_debug);
    }
}

} // namespace
