/*
 * Checks which catch clauses a raised network-layer error reaches. KERN_RAISE throws a shell that
 * handlers catch by kind or by any ancestor kind, while object() gives the exception inside, whose
 * dynamic type is still the one raised.
 */
#include "net/net_exception.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(net_exception, socket_errors_are_caught_as_every_ancestor_kind)
{
    // A raise that returned without throwing would skip its handler and leave this below 4.
    int caught = 0;
    try {
        KERN_RAISE(socket_exception, "setsockopt %s failed with %d", "TCP_NODELAY", 22);
    } catch (const http_exception_shell_t& e) {
        EXPECT_STREQ(e.what(), "setsockopt TCP_NODELAY failed with 22");
        EXPECT_NE(dynamic_cast<const socket_exception*>(e.object()), nullptr);
        ++caught;
    }
    try {
        KERN_RAISE(socket_exception, "x");
    } catch (const network_exception_shell_t&) {
        ++caught;
    }
    try {
        KERN_RAISE(http_exception, "y");
    } catch (const io_error_exception_shell_t& e) {
        EXPECT_NE(dynamic_cast<const network_exception*>(e.object()), nullptr);
        ++caught;
    }
    try {
        KERN_RAISE(network_exception, "z");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "z");
        ++caught;
    }
    EXPECT_EQ(caught, 4);
}

TEST(net_exception, a_network_error_is_not_an_http_error)
{
    bool seen_as_network = false;
    try {
        // The error has to pass the inner handler unmatched and reach the outer one, the sole
        // place that sets the flag.
        try {
            KERN_RAISE(network_exception, "plain");
        } catch (const http_exception_shell_t&) {
            FAIL() << "a network error was taken for an HTTP error";
        }
    } catch (const network_exception_shell_t&) {
        seen_as_network = true;
    }
    EXPECT_TRUE(seen_as_network);
}

} // namespace
