/*
 * Checks the wrapper around a libcurl handle: the texts of its errors, the values a fresh handle
 * reports, and what happens when a receiver throws in the middle of a transfer. The transfers go
 * to a small HTTP peer started by the test itself.
 */
#include "net/curl.h"

#include "net/net_exception.h"
#include "tests/peers/http_peer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// A plain function pointer is enough because the lambdas passed in capture nothing. Exceptions of
// other types are not caught here and fail the test.
std::string error_of(void (*call)(curl_t&))
{
    curl_t curl;
    try {
        call(curl);
    } catch (const http_exception_shell_t& e) {
        return e.what();
    }
    return "no error raised";
}

TEST(curl, error_texts_name_the_failed_step)
{
    // A code of -1 leaves out the reason, while a real curl code such as 7 adds curl's own text
    // and the number.
    EXPECT_EQ(error_of([](curl_t&) { curl_t::raise_error("Failed to create http client", -1); }),
              "[HTTP] Failed to create http client");
    EXPECT_EQ(error_of([](curl_t&) { curl_t::raise_error("Failed to perform http client operation", 7); }),
              "[HTTP] Failed to perform http client operation because of Couldn't connect to server (error #7)");
    // The refused value is shown as eight hex digits: 99 is 0x63.
    EXPECT_EQ(error_of([](curl_t& curl) { curl.set_opt(CURLOPT_HTTP_VERSION, 99L); }),
              "[HTTP] Failed to set http client option #84 to '0x00000063'");
    EXPECT_EQ(error_of([](curl_t& curl) {
                  long value = 0;
                  curl.get_info(static_cast<CURLINFO>(CURLINFO_LONG + 999), &value);
              }),
              "[HTTP] Failed to get http client info #" + std::to_string(CURLINFO_LONG + 999));
}

TEST(curl, an_unrefused_option_and_a_fresh_handle_report_nothing_announced)
{
    curl_t curl;
    curl.set_opt(CURLOPT_MAXREDIRS, 5L);
    // With no length announced the result is the largest size_t, so callers must test for it
    // before using it as a size.
    EXPECT_EQ(curl.content_length(), static_cast<size_t>(-1));
    EXPECT_EQ(curl.response_code(), 0);
    EXPECT_TRUE(curl.set_opt_opt(CURLOPT_USERAGENT, "test"));
}

TEST(curl, an_error_of_a_receiver_ends_the_transfer_and_leaves_perform)
{
    // The body is larger than curl passes on in one write, so a transfer that went on after the
    // error would call the receiver again.
    peers::http_peer_t peer(
        [](const peers::http_request_t&) { return peers::http_reply(200, "OK", {}, std::string(100000, 'x')); });
    curl_t curl;
    size_t body_calls = 0;
    try {
        curl.perform("http://" + peer.address() + "/", curl_t::receiver_t(),
                     [&body_calls](const char*, size_t) -> size_t {
                         ++body_calls;
                         throw std::runtime_error("sink is full");
                     },
                     curl_t::trace_receiver_t());
        FAIL() << "no error raised";
    } catch (const std::runtime_error& e) {
        // The caller gets the receiver's own exception, not one wrapped as an HTTP error.
        EXPECT_STREQ(e.what(), "sink is full");
    }
    EXPECT_EQ(body_calls, 1u);
    // The status line came before the body, so the code stays readable after the broken transfer.
    EXPECT_EQ(curl.response_code(), 200);

    size_t received = 0;
    curl.perform("http://" + peer.address() + "/", curl_t::receiver_t(),
                 [&received](const char*, size_t n) { received += n; return n; }, curl_t::trace_receiver_t());
    EXPECT_EQ(received, 100000u) << "a pending error of an earlier transfer does not leak into the next";
}

} // namespace
