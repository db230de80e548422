#include "net/net_init.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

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
