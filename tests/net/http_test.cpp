/*
 * Drives the HTTP client through whole exchanges with small servers run by the tests, then checks
 * the requests a server saw, the client's status, lengths and headers, and what the sink holds.
 * talk() feeds the sink as chunks arrive; after a broken GET it asks for the rest from the sink's
 * restart position. The handlers run while talk() is in progress, so state they share with a test
 * is atomic or set before the first request. Further cases stop a transfer through the
 * interruption test or a time limit, against a server that holds its answer or, in a child
 * process, a name server that does not reply.
 */
#include "net/http.h"

#include "net/http_string.h"
#include "net/net_init.h"
#include "net/net_utils.h"
#include "net/net_exception.h"
#include "tests/net/log_capture.h"
#include "tests/peers/http_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using peers::http_reply;
using peers::http_request_t;

// Repeats a to z, so a piece stored at a wrong offset shows up in the comparison unless it is off
// by a multiple of 26: byte 0 is a, byte 49 is x.
std::string body_of(size_t size)
{
    std::string body;
    for (size_t i = 0; i < size; ++i)
        body += static_cast<char>('a' + i % 26);
    return body;
}

// A reply that announces the whole body but sends only its first half, then closes.
std::string truncated_reply(const std::string& body)
{
    const std::string whole = http_reply(200, "OK", {}, body);
    return whole.substr(0, whole.size() - body.size() / 2);
}

d_uint64_t count(atomic64_t& counter)
{
    // Reads the counter through a compare-and-swap of 0 with 0: whether or not it matches, the
    // stored value stays as it was.
    return static_cast<d_uint64_t>(counter.cas(0, 0));
}

bool never()
{
    return false;
}

// A sink that writes the body into a file at its position, so that a resumed
// transfer keeps what an earlier run left in the file.
class file_writer_t : public net_n::http_t::if_writer_t {
public:
    // Starts at the end of what the file already holds, so a leftover of 40 bytes gives a restart
    // of 40. Opening does not truncate; the file is cut in set_pos().
    explicit file_writer_t(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT, 0600))
    {
        struct stat status = {};
        fstat(fd_, &status);
        restart = static_cast<size_t>(status.st_size);
    }
    ~file_writer_t() override { close(fd_); }

    // The value -1 stands for the end of the file as it is now; any other is taken as given.
    // Unlike the string sink, this one does not step back a byte: 40 bytes held give 40, not 39.
    void restart_at(size_t n) override
    {
        struct stat status = {};
        fstat(fd_, &status);
        restart = n == static_cast<size_t>(-1) ? static_cast<size_t>(status.st_size) : n;
    }
    void set_pos(size_t n) override
    {
        // Bytes of an earlier attempt beyond the position go, and a position past the end extends
        // the file with zeros.
        pos = n;
        EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(n)), 0);
    }
    lstr_t buf_get(size_t n) override
    {
        // One buffer serves every chunk, so a slice is valid until the next call. It has to go
        // through buf_free() before that, as the bytes reach the file only there.
        chunk_.assign(n, '\0');
        return lstr_t(static_cast<d_uint32_t>(n), &chunk_[0]);
    }
    void buf_free(lstr_t slice) override
    {
        // The offset is the position of the answer plus what has been received so far: with pos 40
        // and 25 received, the next chunk goes to byte 65. received must grow after the write, or
        // the chunk would skip its own length.
        EXPECT_EQ(pwrite(fd_, slice.data, slice.length, static_cast<off_t>(pos + received)),
                  static_cast<ssize_t>(slice.length));
        received += slice.length;
    }
    void complete() override { completed = true; }

    bool completed = false;

private:
    int fd_;
    std::string chunk_;
};

// A file that cannot be opened reads as empty, so a comparison with a non-empty body fails instead
// of crashing.
std::string file_content(const std::string& path)
{
    std::string content;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return content;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
        content.append(buffer, n);
    std::fclose(file);
    return content;
}

class http_test : public ::testing::Test {
protected:
    http_test() : client(never, &stat, nullptr) {}

    // Replaces the logger a test has installed, also after a failed assertion, so that its level
    // does not carry over to the next test.
    void TearDown() override { install_capture_logger(-1); }

    // Asks with no body and no content type, which makes the request a GET. peer_address must be
    // set before.
    void get(net_n::http_t::if_writer_t& writer, const std::string& path, net_n::http_t::info_t* info = nullptr)
    {
        client.talk(writer, lstr_t(peer_address), lstr_t(path), info, lstr_t(), lstr_t());
    }

    // Declared before client, whose constructor takes its address: it is built first and destroyed
    // last.
    net_n::http_t::stat_t stat;
    net_n::http_t client;
    net_n::http_string_writer_t sink;
    std::string peer_address;
};

TEST_F(http_test, request_headers_go_in_the_stated_order)
{
    peers::http_peer_t peer([](const http_request_t&) {
        return http_reply(200, "OK", {{"X-Test", "a"}, {"X-Test", "b"}}, "hello");
    });
    peer_address = peer.address();
    client.accept_content(lstr_t("text/plain"));
    client.if_modified_since(lstr_t("Sat, 12 Dec 2026 10:00:00 GMT"));
    client.use_cache(false);
    client.user_header(lstr_t("X-First: 1"));
    client.user_header(lstr_t(""));
    client.user_header(lstr_t("X-Second: 2"));
    get(sink, "stats/get?id=7");

    ASSERT_EQ(peer.requests().size(), 1u);
    const http_request_t request = peer.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/stats/get?id=7");
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.header("User-Agent").rfind("Quelt Brenvik/-9.00.0.201310220-Linux ", 0), 0u)
        << request.header("User-Agent");
    EXPECT_EQ(request.header("Accept"), "text/plain");
    EXPECT_EQ(request.header("Pragma"), "no-cache");
    EXPECT_EQ(request.header("Cache-Control"), "no-cache");
    const char* order[] = {"User-Agent", "Accept",     "If-Modified-Since", "Pragma",
                           "Cache-Control", "X-First", "X-Second"};
    for (size_t i = 1; i < sizeof(order) / sizeof(order[0]); ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_LT(request.header_index(order[i - 1]), request.header_index(order[i]));
    }
    EXPECT_FALSE(request.has_header("Content-Type"));

    EXPECT_EQ(client.response_code, 200);
    EXPECT_EQ(client.response_text, "OK");
    EXPECT_EQ(sink.body, "hello");
    EXPECT_EQ(client.expected_length, 5u);
    EXPECT_EQ(client.received_length, 5u);
    // Both values of the repeated header are kept in the order they came, under the name as the
    // server spelled it: a lookup in lower case finds nothing.
    const auto values = client.response_headers.find(lstr_t("X-Test"));
    ASSERT_NE(values, client.response_headers.end());
    ASSERT_EQ(values->second.size(), 2u);
    EXPECT_EQ(values->second.front().str(), "a");
    EXPECT_EQ(values->second.back().str(), "b");
    EXPECT_EQ(client.response_headers.count(lstr_t("x-test")), 0u);
    EXPECT_EQ(count(stat.succeeded), 1u);
    EXPECT_GT(count(stat.sent), 0u);
    EXPECT_GT(count(stat.received), 5u);
}

TEST_F(http_test, host_and_path_forms_make_one_url)
{
    peers::http_peer_t peer([](const http_request_t&) { return http_reply(200, "OK", {}, ""); });
    struct case_t {
        std::string host;
        std::string path;
        std::string target;
    };
    // A missing slash is put in between host and path, an empty path becomes /, and a scheme
    // already present is recognised in upper or lower case and not doubled.
    const case_t cases[] = {
        {peer.address(), "", "/"},
        {peer.address(), "p", "/p"},
        {"HTTP://" + peer.address(), "/q?x=1", "/q?x=1"},
        {"http://" + peer.address(), "a/b", "/a/b"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.host + " " + c.path);
        client.talk(sink, lstr_t(c.host), lstr_t(c.path), nullptr, lstr_t(), lstr_t());
        EXPECT_EQ(client.response_code, 200);
        EXPECT_EQ(peer.requests().back().target, c.target);
    }
}

TEST_F(http_test, posts_carry_their_body_and_content_type)
{
    peers::http_peer_t peer([](const http_request_t&) { return http_reply(200, "OK", {}, "done"); });
    peer_address = peer.address();
    struct case_t {
        std::string body;
        std::string content_type;
        std::string expected_type;
    };
    std::string form = "id=";
    // url_encode() appends to what the string holds, so id= stays in front. The & that separates
    // the fields is added afterwards, unescaped.
    net_n::url_encode(form, lstr_t("a&b=c+d%"));
    form += "&total=3";
    // An empty content type is replaced by application/octet-stream; a stated one is sent as it
    // is.
    const case_t cases[] = {
        {"x", "", "application/octet-stream"},
        {form, net_n::lstr_form_urlencoded.str(), "application/x-www-form-urlencoded"},
        {std::string(5000, 'z'), "text/plain", "text/plain"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.expected_type);
        client.user_header(lstr_t("X-Last-User: 1"));
        client.talk(sink, lstr_t(peer_address), lstr_t("/post"), nullptr, lstr_t(c.body), lstr_t(c.content_type));
        // Without this the next round would carry the header of this one as well.
        client.clear_user_headers();
        const http_request_t request = peer.requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, c.body);
        EXPECT_EQ(request.header("Content-Type"), c.expected_type);
        EXPECT_LT(request.header_index("X-Last-User"), request.header_index("Content-Type"));
        EXPECT_EQ(sink.body, "done");
    }
    EXPECT_EQ(form, "id=a%26b%3Dc%2Bd%25&total=3");
}

// Each of the three codes costs two requests: one as HTTP/1.1, counted as failed, then one as
// HTTP/1.0, counted as succeeded, hence 3 and 3 after the loop. The fallback lasts for that one
// exchange, as is_http_one() is false afterwards.
TEST_F(http_test, bad_request_and_server_errors_are_asked_again_over_http_one_zero)
{
    for (int code : {400, 500, 503}) {
        SCOPED_TRACE(code);
        peers::http_peer_t peer([code](const http_request_t& request) {
            return request.version == "HTTP/1.1" ? http_reply(code, "Bad", {}, "") : http_reply(200, "OK", {}, "ok");
        });
        peer_address = peer.address();
        get(sink, "/x");
        ASSERT_EQ(peer.requests().size(), 2u);
        EXPECT_EQ(peer.requests()[1].version, "HTTP/1.0");
        EXPECT_EQ(client.response_code, 200);
        EXPECT_FALSE(client.is_http_one());
    }
    EXPECT_EQ(count(stat.failed), 3u);
    EXPECT_EQ(count(stat.succeeded), 3u);

    peers::http_peer_t peer([](const http_request_t&) { return http_reply(500, "Broken", {}, ""); });
    peer_address = peer.address();
    // With HTTP/1.0 chosen from the start there is nothing to fall back to: one request goes out
    // and the 500 stands.
    client.use_http_one(true);
    get(sink, "/x");
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].version, "HTTP/1.0");
    EXPECT_EQ(client.response_code, 500);
    EXPECT_EQ(client.response_text, "Broken");
    EXPECT_TRUE(client.is_http_one());
}

TEST_F(http_test, cdn_redirects_follow_the_location_header)
{
    std::atomic<int> answered{0};
    // The handler reads this string by reference when a request comes, because the peer's address
    // is known only once the peer exists. It has to be filled in before the request is sent.
    std::string location_base;
    peers::http_peer_t peer([&](const http_request_t& request) {
        if (answered++ == 0)
            return http_reply(204, "No Content", {{"X-Quelt-Location", location_base + "/cdn/file"}}, "");
        return http_reply(200, "OK", {}, "target " + request.target);
    });
    peer_address = peer.address();
    location_base = "http://" + peer_address;
    rwlock_t lock;
    net_n::http_t::info_t info;
    info.lock = &lock;
    get(sink, "/start?x=1", &info);
    // The request's own query, x=1, is added to the address asked next, while info keeps the
    // location as the server sent it. The host and path in info stay those of the first request,
    // the path without its query.
    EXPECT_EQ(client.response_code, 200);
    EXPECT_EQ(sink.body, "target /cdn/file?x=1");
    EXPECT_EQ(info.location, location_base + "/cdn/file");
    EXPECT_EQ(info.host, peer_address);
    EXPECT_EQ(info.path, "/start");
    EXPECT_EQ(info.status, 200);

    answered = 0;
    location_base = "http://" + peer_address;
    peers::http_peer_t own_query([&](const http_request_t& request) {
        if (request.target == "/start?x=1")
            return http_reply(204, "", {{"X-Quelt-Location", location_base + "/cdn?y=2"}}, "");
        return http_reply(200, "OK", {}, request.target);
    });
    location_base = "http://" + own_query.address();
    client.talk(sink, lstr_t(own_query.address()), lstr_t("/start?x=1"), nullptr, lstr_t(), lstr_t());
    EXPECT_EQ(sink.body, "/cdn");
}

TEST_F(http_test, cdn_redirect_without_a_location_or_too_many_ends_in_503)
{
    capture_logger_t* log = install_capture_logger(2);
    peers::http_peer_t bare([](const http_request_t&) { return http_reply(204, "No Content", {}, ""); });
    peer_address = bare.address();
    get(sink, "/x");
    // A 204 without the header is final: one request goes out, and the caller sees 503 and not the
    // 204.
    EXPECT_EQ(client.response_code, 503);
    EXPECT_EQ(bare.requests().size(), 1u);
    EXPECT_TRUE(has_line(log->texts(), "[HTTP] Response to http://" + peer_address +
                                          "/x is CDN redirect, but redirect location header missed"));

    std::string self;
    peers::http_peer_t loop([&self](const http_request_t&) {
        return http_reply(204, "No Content", {{"X-Quelt-Location", self}}, "");
    });
    self = "http://" + loop.address() + "/again";
    peer_address = loop.address();
    get(sink, "/x");
    EXPECT_EQ(client.response_code, 503);
    // The first request and five followed redirects make six; the redirect in the sixth answer is
    // not followed.
    EXPECT_EQ(loop.requests().size(), 6u);
    EXPECT_TRUE(has_line(log->texts(), "[HTTP] Too many CDN redirects for " + self));
}

TEST_F(http_test, refused_connections_are_retried_then_raised)
{
    capture_logger_t* log = install_capture_logger(8);
    peer_address = "127.0.0.1:" + std::to_string(peers::refused_port());
    const std::string error = "[HTTP] Failed to perform http client operation because of Couldn't connect to server "
                              "(error #7)";
    client.set_attempts(3);
    try {
        get(sink, "/x");
        FAIL() << "no error raised";
    } catch (const http_exception_shell_t& e) {
        EXPECT_EQ(std::string(e.what()), error);
    }
    // The first two failures are logged and tried again; the third is raised instead, so the log
    // has two lines. The exchange counts as one failure, not three. Nothing was connected, which
    // leaves the part after via empty.
    const std::vector<std::string> lines = log->texts();
    EXPECT_TRUE(has_line(lines, "[HTTP] Request http://" + peer_address + "/x #1/3 (via ) failed because of " +
                                    error));
    EXPECT_TRUE(has_line(lines, "[HTTP] Request http://" + peer_address + "/x #2/3 (via ) failed because of " +
                                    error));
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(count(stat.failed), 1u);

    log = install_capture_logger(8);
    net_n::http_t::info_t one_attempt;
    // The attempts in info take the place of the client's 3. A 0 there still means one attempt: it
    // raises and, with no retry to announce, logs nothing at this level.
    one_attempt.attempts = 0;
    EXPECT_THROW(get(sink, "/x", &one_attempt), network_exception_shell_t);
    EXPECT_TRUE(log->texts().empty());
}

// Of the 100 bytes 50 arrive. The sink then restarts at the last byte held, 49, and the second
// answer brings 51 bytes, 49 to 99, so byte 49 is sent twice and stored once. The lengths in the
// client and in info are those of the whole body, not of the second answer.
TEST_F(http_test, a_broken_transfer_resumes_where_the_server_resumes)
{
    const std::string body = body_of(100);
    std::atomic<int> calls{0};
    peers::http_peer_t peer([&](const http_request_t& request) {
        if (calls++ == 0)
            return truncated_reply(body);
        const std::string range = request.header("Range");
        EXPECT_EQ(range, "bytes=49-");
        return http_reply(206, "Partial Content", {{"Content-Range", "bytes 49-99/100"}}, body.substr(49));
    });
    peer_address = peer.address();
    rwlock_t lock;
    net_n::http_t::info_t info;
    info.lock = &lock;
    info.attempts = 2;
    get(sink, "/file", &info);
    EXPECT_EQ(peer.requests().size(), 2u);
    EXPECT_EQ(client.response_code, 206);
    EXPECT_EQ(sink.body, body);
    EXPECT_EQ(client.expected_length, 100u);
    EXPECT_EQ(info.received, 100u);
    EXPECT_EQ(info.expected, 100u);
}

// None of the three answers says that it starts at the byte asked for, so the 50 bytes held must
// be dropped and the answer stored from 0. Added behind them, it would make the body longer than
// 100 bytes.
TEST_F(http_test, a_resumed_request_answered_whole_starts_over)
{
    const std::string body = body_of(100);
    struct case_t {
        const char* name;
        int code;
        peers::header_list_t headers;
    };
    const case_t cases[] = {
        {"200 to a range request", 200, {}},
        {"206 from another position", 206, {{"Content-Range", "bytes 0-99/100"}}},
        {"206 without a range", 206, {}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls{0};
        peers::http_peer_t peer([&](const http_request_t&) {
            return calls++ == 0 ? truncated_reply(body) : http_reply(c.code, "", c.headers, body);
        });
        peer_address = peer.address();
        net_n::http_string_writer_t fresh;
        net_n::http_t::info_t info;
        info.attempts = 2;
        get(fresh, "/file", &info);
        ASSERT_EQ(peer.requests().size(), 2u);
        EXPECT_TRUE(peer.requests()[1].has_header("Range"));
        EXPECT_EQ(fresh.body, body);
        EXPECT_EQ(info.received, body.size());
        EXPECT_EQ(client.expected_length, body.size());
    }
}

// The sink holds 50 bytes after the first try, but a POST is sent again in full, its own body
// included, and the new answer replaces those bytes.
TEST_F(http_test, a_post_retry_never_asks_for_a_range)
{
    const std::string body = body_of(100);
    std::atomic<int> calls{0};
    peers::http_peer_t peer([&](const http_request_t&) {
        return calls++ == 0 ? truncated_reply(body) : http_reply(200, "OK", {}, body);
    });
    peer_address = peer.address();
    client.talk(sink, lstr_t(peer_address), lstr_t("/post"), nullptr, lstr_t("a=1"), lstr_t());
    ASSERT_EQ(peer.requests().size(), 2u);
    EXPECT_FALSE(peer.requests()[1].has_header("Range"));
    EXPECT_EQ(peer.requests()[1].body, "a=1");
    EXPECT_EQ(sink.body, body);
}

// Three requests go out on two attempts: the first breaks off after 50 bytes, the second asks for
// the rest and gets 416, and the third has no Range. Were the 416 charged as an attempt, the
// second request would have been the last.
TEST_F(http_test, a_416_restarts_from_scratch_once_without_using_an_attempt)
{
    const std::string body = body_of(100);
    std::atomic<int> calls{0};
    peers::http_peer_t peer([&](const http_request_t& request) {
        if (calls++ == 0)
            return truncated_reply(body);
        if (request.has_header("Range"))
            return http_reply(416, "Range Not Satisfiable", {}, "");
        return http_reply(200, "OK", {}, body);
    });
    peer_address = peer.address();
    client.set_attempts(2);
    get(sink, "/file");
    ASSERT_EQ(peer.requests().size(), 3u);
    EXPECT_FALSE(peer.requests()[2].has_header("Range"));
    EXPECT_EQ(client.response_code, 200);
    EXPECT_EQ(sink.body, body);
    EXPECT_EQ(count(stat.failed), 1u);
}

TEST_F(http_test, answers_of_416_to_every_request_end_the_exchange)
{
    peers::http_peer_t peer([](const http_request_t&) { return http_reply(416, "Range Not Satisfiable", {}, ""); });
    peer_address = peer.address();
    // A restart other than 0 makes the first request a ranged one. Its 416 leads to one request
    // from scratch; a second 416 is then the outcome, returned as a status and not raised, so the
    // exchange does not loop.
    sink.restart = 10;
    get(sink, "/file");
    EXPECT_EQ(client.response_code, 416);
    EXPECT_EQ(peer.requests().size(), 2u);
    EXPECT_TRUE(peer.requests()[0].has_header("Range"));
    EXPECT_FALSE(peer.requests()[1].has_header("Range"));
}

// The colon in the reason text makes the line look like a header. Taken for one, it would be
// stored under HTTP/1.1 200 OK, and the code and text would be missing.
TEST_F(http_test, a_status_line_with_a_colon_is_still_a_status_line)
{
    peers::http_peer_t peer([](const http_request_t&) { return http_reply(200, "OK: fine", {}, "body"); });
    peer_address = peer.address();
    get(sink, "/x");
    EXPECT_EQ(client.response_code, 200);
    EXPECT_EQ(client.response_text, "OK: fine");
    EXPECT_EQ(sink.body, "body");
    EXPECT_EQ(client.response_headers.count(lstr_t("HTTP/1.1 200 OK")), 0u);
}

TEST_F(http_test, a_chunked_body_grows_the_expected_length)
{
    peers::http_peer_t peer([](const http_request_t&) {
        // There is no Content-Length, so the expected length can only follow what arrives: 5
        // bytes, then 6 more with the leading space, 11 in the end.
        return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                           "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    });
    peer_address = peer.address();
    get(sink, "/x");
    EXPECT_EQ(sink.body, "hello world");
    EXPECT_EQ(client.expected_length, 11u);
    EXPECT_EQ(client.received_length, 11u);
}

TEST_F(http_test, error_bodies_reach_only_a_sink_that_takes_every_status)
{
    peers::http_peer_t peer([](const http_request_t&) { return http_reply(404, "Not Found", {}, "missing"); });
    peer_address = peer.address();
    // Old content in the sink shows that a 404 does not even position it: set_pos(0) would have
    // emptied the body.
    sink.body = "untouched";
    get(sink, "/x");
    EXPECT_EQ(client.response_code, 404);
    EXPECT_EQ(sink.body, "untouched");
    EXPECT_EQ(count(stat.failed), 1u);

    net_n::http_string_writer_t every;
    every.ok_only = false;
    get(every, "/x");
    EXPECT_EQ(every.body, "missing");
}

TEST_F(http_test, an_interruption_before_the_request_is_no_success)
{
    peers::http_peer_t peer([](const http_request_t&) { return http_reply(200, "OK", {}, "x"); });
    net_n::http_t::stat_t own;
    net_n::http_t stopped([] { return true; }, &own, "Stop");
    // The test says stop from the start, so nothing reaches the server. talk() returns without
    // raising, with -1 as the code and one failure counted.
    stopped.talk(sink, lstr_t(peer.address()), lstr_t("/x"), nullptr, lstr_t(), lstr_t());
    EXPECT_EQ(stopped.response_code, -1);
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(count(own.succeeded), 0u);
    EXPECT_EQ(count(own.failed), 1u);

    // An empty function is not taken to mean that nothing interrupts: asking it throws.
    net_n::http_t empty_test(net_n::http_t::interrupt_t(), nullptr, nullptr);
    EXPECT_THROW(empty_test.interrupted(), boost::bad_function_call);
}

// The test is asked while the transfer runs, at times no test can count on; it answers true from the moment the
// server has the request.
TEST_F(http_test, an_interruption_during_the_transfer_ends_the_attempt)
{
    std::atomic<bool> seen{false};
    peers::http_peer_t peer([&seen](const http_request_t&) {
        seen = true;
        return http_reply(200, "OK", {}, "x");
    });
    std::atomic<bool> once{false};
    // True a single time, once the server has the request: the && leaves once untouched until
    // then. The first attempt is cut, the second finds false and completes, hence 200 and two
    // requests.
    net_n::http_t interrupted([&] { return seen && !once.exchange(true); }, nullptr, nullptr);
    interrupted.set_attempts(2);
    interrupted.talk(sink, lstr_t(peer.address()), lstr_t("/x"), nullptr, lstr_t(), lstr_t());
    EXPECT_EQ(interrupted.response_code, 200);
    EXPECT_EQ(peer.requests().size(), 2u);

    net_n::http_t::stat_t own;
    // This test stays true, so no second attempt reaches the server: the peer's count goes from 2
    // to 3 and not to 4.
    net_n::http_t stays_interrupted([&seen] { return seen.load(); }, &own, nullptr);
    seen = false;
    stays_interrupted.set_attempts(2);
    stays_interrupted.talk(sink, lstr_t(peer.address()), lstr_t("/x"), nullptr, lstr_t(), lstr_t());
    EXPECT_EQ(stays_interrupted.response_code, -1) << "the status of the broken attempt is not the outcome";
    EXPECT_EQ(peer.requests().size(), 3u);
    EXPECT_EQ(count(own.succeeded), 0u);

    // With both flags reset the one attempt is cut, but afterwards the test says false again. With
    // no attempt left and no stop in force, the cut counts as a failed transfer and is raised; in
    // the case above the stop still held and talk() returned.
    seen = false;
    once = false;
    interrupted.set_attempts(1);
    try {
        interrupted.talk(sink, lstr_t(peer.address()), lstr_t("/x"), nullptr, lstr_t(), lstr_t());
        FAIL() << "no error raised";
    } catch (const http_exception_shell_t& e) {
        EXPECT_EQ(std::string(e.what()).rfind("[HTTP] Failed to perform http client operation because of ", 0), 0u)
            << e.what();
    }
}

// A server that takes the request and never answers: the handler holds the connection until the test lets it go.
class silent_server_t {
public:
    // Connections wait on one shared_future, which stays ready once release() has run, so later
    // requests are answered at once.
    silent_server_t()
        : released_(release_.get_future().share())
        , peer_([this](const http_request_t&) {
            // A promise takes a value one time and throws on the second, so the flag lets only the
            // first request set it. release() guards its promise in the same way, as the
            // destructor calls it again after a test has done so.
            if (!seen_.exchange(true))
                seen_promise_.set_value();
            released_.wait();
            return http_reply(200, "OK", {}, "late");
        })
    {
    }
    // Runs before the members are destroyed, so a handler still waiting is let go before peer_
    // goes away.
    ~silent_server_t() { release(); }

    std::string address() const { return peer_.address(); }
    // May be called once per server, as a promise gives out its future a single time. False when
    // no request has come within 20 s.
    bool wait_for_request()
    {
        return seen_promise_.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    void release()
    {
        if (!released_flag_.exchange(true))
            release_.set_value();
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::atomic<bool> released_flag_{false};
    std::atomic<bool> seen_{false};
    std::promise<void> seen_promise_;
    // Declared last because its handler uses the members above: they must be built before it and
    // destroyed after it.
    peers::http_peer_t peer_;
};

// No header line or body chunk arrives to ask the interruption test at; the transfer must ask it while it waits,
// or a caller that wants to stop waits for the stall limit (here 60 s) of every attempt.
TEST_F(http_test, an_interruption_ends_a_transfer_that_waits_for_a_silent_server)
{
    silent_server_t server;
    std::atomic<bool> stopping{false};
    net_n::http_t waiting([&stopping] { return stopping.load(); }, nullptr, nullptr);
    waiting.set_timeout(60);
    // talk() blocks, so it runs on a thread of its own while this one raises the flag; both
    // threads use the flag, hence the atomic.
    std::future<int> talk = std::async(std::launch::async, [&] {
        waiting.talk(sink, lstr_t(server.address()), lstr_t("/x"), nullptr, lstr_t(), lstr_t());
        return waiting.response_code;
    });
    ASSERT_TRUE(server.wait_for_request());
    const auto asked = std::chrono::steady_clock::now();
    stopping = true;
    const bool ended = talk.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const auto waited = std::chrono::steady_clock::now() - asked;
    // The time is taken before the release, so the server's late answer cannot pass for a reaction
    // to the stop. The release comes before get(), which would otherwise wait for the stall limit
    // if the stop went unnoticed.
    server.release();
    EXPECT_TRUE(ended) << "the transfer did not notice the interruption";
    EXPECT_EQ(talk.get(), -1);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 10000);
}

// Every attempt would wait for the 180 s stall limit; the exchange as a whole ends at its limit, with its own error.
TEST_F(http_test, a_time_limit_ends_the_whole_exchange_whatever_its_attempts)
{
    silent_server_t server;
    peer_address = server.address();
    client.set_time_limit(std::chrono::milliseconds(400));
    const auto start = std::chrono::steady_clock::now();
    try {
        client.talk(sink, lstr_t(peer_address), lstr_t("/x"), nullptr, lstr_t("a=b"), lstr_t());
        FAIL() << "no error raised";
    } catch (const http_exception_shell_t& e) {
        EXPECT_EQ(std::string(e.what()),
                  "[HTTP] Exchange with http://" + peer_address + "/x ran out of its time limit of 400 ms");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the limit was not cut short, the upper one that it was not the
    // stall limit that ended the wait.
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(count(stat.failed), 1u);

    // Takes the limit off for the next call, which the server, once released, answers at once.
    client.set_time_limit(std::chrono::milliseconds(0));
    server.release();
    get(sink, "/x");
    EXPECT_EQ(client.response_code, 200) << "a limit of 0 bounds nothing";
}

// Puts text in place of a system file for the calling process's mount namespace. The file holding it is removed at
// once: the mount keeps it, and nothing is left behind however the process ends. Empty when done, else why not.
std::string mount_over(const char* target, const std::string& text)
{
    char path[] = "/tmp/http-test-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return std::string("cannot make a file in /tmp: ") + std::strerror(errno);
    // mkstemp() makes a file that its owner alone can read, while system files such as these are
    // readable by everyone, hence 0644. A short write counts as a failure, so a half-written file
    // is not mounted.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         fchmod(fd, 0644) == 0;
    close(fd);
    const int mounted = written ? mount(path, target, nullptr, MS_BIND, nullptr) : -1;
    // Saved at once, as unlink() may change errno before the message is built.
    const int error = errno;
    unlink(path);
    if (!written)
        return std::string("cannot write ") + path;
    return mounted == 0 ? std::string() : std::string("cannot mount over ") + target + ": " + std::strerror(error);
}

// The system's resolver, for this process alone, pointed at a name server that never answers: a UDP socket on port 53
// of a loopback address of its own that reads nothing, named by the only line of an /etc/resolv.conf mounted in a
// mount namespace of the process's own. The resolver waits for it as long as it ever does (30 s, one try), so that a
// transfer that waits for the resolver stands out. One host is answered at once, from /etc/hosts.
class silent_resolver_t {
public:
    ~silent_resolver_t()
    {
        if (socket_ >= 0)
            close(socket_);
    }

    // Empty once in place, else why it cannot be here (no root, no mount namespaces). Only in a process of one
    // thread: a mount namespace is a whole process's.
    std::string set_up(const std::string& answered_host)
    {
        // The order matters: first a namespace of its own, then / made private with everything
        // below it. Without the second step the mounts that follow could spread back to the
        // system's namespace where mounts are shared.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no mount namespace of its own: ") + std::strerror(errno);
        // Binding comes first because it chooses the address_ that resolv.conf is to name. Each
        // later step runs only while why is empty, so the first failure is the one reported.
        std::string why = bind_silent_server();
        if (why.empty())
            why = mount_over("/etc/resolv.conf", "nameserver " + address_ + "\noptions timeout:30 attempts:1\n");
        if (why.empty())
            why = mount_over("/etc/hosts", "127.0.0.1 " + answered_host + "\n");
        return why;
    }

    // True once a query has come: it stays unread.
    bool asked() const
    {
        pollfd waiting = {socket_, POLLIN, 0};
        // A timeout of 0 makes this a look and not a wait, so it can be called from the
        // interruption test. As the datagram is left in the socket, the answer stays true from the
        // first query on.
        return poll(&waiting, 1, 0) == 1;
    }

private:
    std::string bind_silent_server()
    {
        std::mt19937 pick(std::random_device{}());
        for (int tries = 0; tries < 50; ++tries) {
            // Linux treats the whole 127 network as loopback. The third number falls in 0 to 255
            // and the last in 1 to 254: picks of 513 and 256 give 1 and 3. Random picks let
            // several runs on one machine hold port 53 side by side.
            address_ = "127.53." + std::to_string(pick() % 256) + "." + std::to_string(1 + pick() % 254);
            socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in where = {};
            where.sin_family = AF_INET;
            where.sin_port = htons(53);
            inet_pton(AF_INET, address_.c_str(), &where.sin_addr);
            if (bind(socket_, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) == 0)
                return std::string();
            // Only an address in use is worth another pick; a missing right to bind port 53, for
            // instance, would fail the same way again. errno is copied before close() can change
            // it, and socket_ goes back to -1 so that the destructor does not close the number a
            // second time.
            const int error = errno;
            close(socket_);
            socket_ = -1;
            if (error != EADDRINUSE)
                return std::string("cannot bind port 53: ") + std::strerror(error);
        }
        return "no free loopback address for the name server";
    }

    int socket_ = -1;
    std::string address_;
};

const char skipped_mark[] = "skip: ";

// The body of the case below, in a child process: what went wrong, empty when nothing did, or skipped_mark and why
// the resolver could not be replaced here.
std::string an_interruption_during_a_silent_lookup()
{
    typedef std::chrono::steady_clock steady_t;
    const std::string answered_host = "hq.answers.test";
    silent_resolver_t names;
    const std::string why = names.set_up(answered_host);
    if (!why.empty())
        return skipped_mark + why;
    // asked() stays true once the query is there, so this flag has to be cleared before the second
    // talk, which would otherwise be cut too.
    bool cutting = true;
    steady_t::time_point cut_at;
    net_n::http_t client(
        [&] {
            if (!cutting || !names.asked())
                return false;
            // Keeps the first moment the stop was given and ignores later calls. The default value
            // means not yet; should the talk end without a stop, the wait below is counted from
            // the clock's epoch and reported as a fault.
            if (cut_at == steady_t::time_point())
                cut_at = steady_t::now();
            return true;
        },
        nullptr, nullptr);
    net_n::http_string_writer_t sink;
    // This host is not in the replaced /etc/hosts, so its name goes to the silent server.
    client.talk(sink, lstr_t("hq.never-answers.test:80"), lstr_t("/x"), nullptr, lstr_t(), lstr_t());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(steady_t::now() - cut_at);
    std::string faults;
    if (client.response_code != -1)
        faults += "the interrupted talk ended with status " + std::to_string(client.response_code) + "; ";
    // 2 s is far below the 30 s the resolver waits, so a talk that waited for the resolver is told
    // apart.
    if (waited > std::chrono::seconds(2))
        faults += "the talk returned " + std::to_string(waited.count()) + " ms after its interruption; ";

    // The abandoned lookup still waits for the name server: the same client resolves and talks again.
    cutting = false;
    peers::http_peer_t peer([](const http_request_t&) { return http_reply(200, "OK", {}, "again"); });
    client.talk(sink, lstr_t(answered_host + ":" + std::to_string(peer.port())), lstr_t("/x"), nullptr, lstr_t(),
                lstr_t());
    if (client.response_code != 200 || sink.body != "again")
        faults += "the next talk got " + std::to_string(client.response_code) + " '" + sink.body + "'";
    return faults;
}

// When no pipe or child could be made, ended stays false and text holds the reason. status has a
// meaning only once a child was waited for, so ended is looked at first.
struct child_report_t {
    bool ended = false; // the child reported and ended within its bound; else it was killed
    int status = 0;     // as waitpid gives it
    std::string text;
};

// Runs body in a child process and collects the text it returns; the child ends without running anything of the
// parent's exit, so that what it left behind (a thread) is not waited for.
child_report_t run_in_child(const std::function<std::string()>& body, std::chrono::seconds bound)
{
    child_report_t report;
    int report_pipe[2];
    if (pipe2(report_pipe, O_CLOEXEC) != 0) {
        report.text = std::string("no pipe: ") + std::strerror(errno);
        return report;
    }
    // The child starts with the calling thread alone, which is what silent_resolver_t::set_up()
    // asks for, and mounts made in a namespace of its own end with it.
    const pid_t child = fork();
    if (child < 0) {
        report.text = std::string("no child: ") + std::strerror(errno);
        close(report_pipe[0]);
        close(report_pipe[1]);
        return report;
    }
    if (child == 0) {
        close(report_pipe[0]);
        std::string text;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("raised: ") + e.what();
        }
        // The exit code tells the parent whether the whole text went into the pipe: 0 if so, 3 if
        // not. Exceptions derived from std::exception became text above, so they do not unwind
        // into the parent's code that fork() copied.
        _exit(write(report_pipe[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    // The parent must give up its copy of the write end, or read() would not see the end of the
    // pipe when the child exits and the loop would run to the deadline.
    close(report_pipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!report.ended && std::chrono::steady_clock::now() < deadline) {
        pollfd reading = {report_pipe[0], POLLIN, 0};
        // Waits in steps of 100 ms, so the deadline is checked even when nothing comes.
        if (poll(&reading, 1, 100) != 1)
            continue;
        char buffer[512];
        const ssize_t got = read(report_pipe[0], buffer, sizeof(buffer));
        // A read of 0 is the end of the pipe, closed by the child's exit; a read error ends the
        // loop as well. Text longer than the buffer is gathered over several rounds.
        report.ended = got <= 0;
        if (got > 0)
            report.text.append(buffer, static_cast<size_t>(got));
    }
    close(report_pipe[0]);
    // The kill comes before waitpid(), which has no time limit and would hang on a stuck child.
    // waitpid() runs in both cases, so no zombie is left.
    if (!report.ended)
        kill(child, SIGKILL);
    waitpid(child, &report.status, 0);
    return report;
}

// A stop interrupts a transfer whose host the name server never answers; the resolver's thread cannot be cut, and
// a transfer that waited for it would hold the stop for as long as the resolver waits (here 30 s). In a child of its
// own, whose resolver is replaced (silent_resolver_t).
TEST(http_name_lookup, an_interruption_does_not_wait_for_a_name_server_that_never_answers)
{
    // 90 s is well over the resolver's 30 s, so a talk held up by the resolver can still come back
    // and report its fault instead of being killed first.
    const child_report_t child = run_in_child(an_interruption_during_a_silent_lookup, std::chrono::seconds(90));
    ASSERT_TRUE(child.ended) << "the child did not report within 90 s: " << child.text;
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
        << "status " << child.status << ": " << child.text;
    // sizeof counts the terminating zero, which the text does not have there: 7 less 1 compares
    // the 6 characters of the mark.
    if (child.text.compare(0, sizeof(skipped_mark) - 1, skipped_mark) == 0)
        GTEST_SKIP() << child.text;
    EXPECT_EQ(child.text, "");
}

TEST_F(http_test, a_sink_with_a_limit_keeps_the_head_of_a_long_answer_and_reads_the_rest)
{
    const std::string body = body_of(1024 * 1024);
    peers::http_peer_t peer([&body](const http_request_t&) { return http_reply(200, "OK", {}, body); });
    peer_address = peer.address();
    sink.limit = 4096;
    get(sink, "/long");
    EXPECT_EQ(client.response_code, 200);
    EXPECT_EQ(client.received_length, body.size());
    // Past the limit the sink goes on taking and counting chunks, so the transfer ends normally
    // with 1048576 bytes received and 4096 kept. The contents are compared as a plain bool, so
    // that a failure prints a size and not the text.
    EXPECT_EQ(sink.received, body.size());
    EXPECT_TRUE(sink.body == body.substr(0, 4096)) << sink.body.size() << " bytes kept";
}

TEST_F(http_test, a_proxy_gets_the_absolute_url_and_its_credentials)
{
    peers::http_peer_t proxy([](const http_request_t&) { return http_reply(200, "OK", {}, "via proxy"); });
    client.use_proxy(lstr_t(proxy.address()));
    client.proxy_auth(lstr_t("user"), lstr_t("secret"));
    client.proxy_auth_mode(1);
    // The peer plays the proxy: the host name travels inside the request target and the connection
    // goes to the proxy.
    client.talk(sink, lstr_t("stats.example"), lstr_t("/post?id=1"), nullptr, lstr_t(), lstr_t());
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://stats.example/post?id=1");
    EXPECT_EQ(proxy.requests()[0].header("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
    EXPECT_EQ(sink.body, "via proxy");

    // An empty user name turns the credentials off although the mode is still 1; an empty password
    // does not, as the last request shows. Mode 0 withholds what is set, and going back to 1 sends
    // it without setting it again.
    client.proxy_auth(lstr_t(""), lstr_t("ignored"));
    client.talk(sink, lstr_t("stats.example"), lstr_t("/"), nullptr, lstr_t(), lstr_t());
    EXPECT_FALSE(proxy.requests()[1].has_header("Proxy-Authorization"));

    client.proxy_auth(lstr_t("user"), lstr_t(""));
    client.proxy_auth_mode(0);
    client.talk(sink, lstr_t("stats.example"), lstr_t("/"), nullptr, lstr_t(), lstr_t());
    EXPECT_FALSE(proxy.requests()[2].has_header("Proxy-Authorization"));
    client.proxy_auth_mode(1);
    client.talk(sink, lstr_t("stats.example"), lstr_t("/"), nullptr, lstr_t(), lstr_t());
    EXPECT_EQ(proxy.requests()[3].header("Proxy-Authorization"), "Basic dXNlcjo=");
}

TEST_F(http_test, a_bare_proxy_host_gets_the_default_port)
{
    capture_logger_t* log = install_capture_logger(11);
    client.use_proxy(lstr_t("127.0.0.1"));
    client.set_attempts(1);
    EXPECT_THROW(client.talk(sink, lstr_t("stats.example"), lstr_t("/x"), nullptr, lstr_t(), lstr_t()),
                 http_exception_shell_t);
    // The line is logged before the outcome of the attempt is known, so it can be checked although
    // the talk fails. Port 3128 was added to the bare host.
    EXPECT_TRUE(has_line(log->texts(),
                         "[HTTP] Requesting #1/1 http://stats.example/x (via 127.0.0.1:3128 as HTTP/1.1)"));
    log = install_capture_logger(11);
    // An empty proxy address goes back to direct connections: via then names the server itself.
    client.use_proxy(lstr_t(""));
    const std::string refused = "127.0.0.1:" + std::to_string(peers::refused_port());
    EXPECT_THROW(client.talk(sink, lstr_t(refused), lstr_t("/x"), nullptr, lstr_t(), lstr_t()),
                 http_exception_shell_t);
    EXPECT_TRUE(has_line(log->texts(), "[HTTP] Requesting #1/1 http://" + refused + "/x (via " + refused +
                                          " as HTTP/1.1)"));
}

TEST_F(http_test, server_credentials_are_sent_only_with_a_mode)
{
    peers::http_peer_t peer([](const http_request_t&) { return http_reply(200, "OK", {}, ""); });
    peer_address = peer.address();
    client.server_auth(lstr_t("u:p"));
    client.server_auth_mode(1);
    get(sink, "/x");
    EXPECT_EQ(peer.requests().back().header("Authorization"), "Basic dTpw");
    client.server_auth_mode(0);
    get(sink, "/x");
    EXPECT_FALSE(peer.requests().back().has_header("Authorization"));
    // 17 gives the same Basic header as 1 here, and the credentials set at the top have outlived
    // mode 0 in between.
    client.server_auth_mode(17);
    get(sink, "/x");
    EXPECT_EQ(peer.requests().back().header("Authorization"), "Basic dTpw");
}

TEST_F(http_test, a_file_sink_resumes_what_an_earlier_run_left)
{
    const std::string body = body_of(100);
    // The process id keeps test runs that share the directory from writing into one file.
    const std::string path = std::string(QUELT_TEST_BINARY_DIR) + "/http_test_file." + std::to_string(getpid());
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(body.data(), 1, 40, file);
        std::fclose(file);
    }
    peers::http_peer_t peer([&](const http_request_t& request) {
        if (request.header("Range") == "bytes=40-")
            return http_reply(206, "Partial Content", {{"Content-Range", "bytes 40-99/100"}}, body.substr(40));
        return http_reply(200, "OK", {}, body);
    });
    peer_address = peer.address();
    {
        // The constructor finds the 40 bytes left over and puts the restart behind them; the 60
        // bytes of the partial answer are then written from offset 40.
        file_writer_t resumed(path);
        EXPECT_EQ(resumed.restart, 40u);
        get(resumed, "/file");
        EXPECT_TRUE(resumed.completed);
    }
    EXPECT_EQ(file_content(path), body);
    {
        file_writer_t whole(path);
        // Overrides the 100 found by the constructor, so no Range is sent and the file is written
        // anew from its first byte.
        whole.restart_at(0);
        get(whole, "/file");
    }
    EXPECT_EQ(file_content(path), body);
    EXPECT_FALSE(peer.requests()[1].has_header("Range"));
    std::remove(path.c_str());
}

TEST_F(http_test, settings_fall_back_to_their_defaults)
{
    capture_logger_t* log = install_capture_logger(11);
    const std::string refused = "127.0.0.1:" + std::to_string(peers::refused_port());
    // Here 0 attempts means the default of 5, as the #5/5 in the log shows; a 0 in info, by
    // contrast, means a single attempt.
    client.set_attempts(0);
    client.set_timeout(-5);
    client.set_dns_servers("127.0.0.1");
    EXPECT_THROW(client.talk(sink, lstr_t(refused), lstr_t("/x"), nullptr, lstr_t(), lstr_t()),
                 http_exception_shell_t);
    EXPECT_TRUE(has_line(log->texts(), "[HTTP] Requesting #5/5 http://" + refused + "/x (via " + refused +
                                          " as HTTP/1.1)"));
    log = install_capture_logger(12);
    client.set_attempts(1);
    EXPECT_THROW(client.talk(sink, lstr_t(refused), lstr_t("/x"), nullptr, lstr_t(), lstr_t()),
                 http_exception_shell_t);
    const std::vector<std::string> lines = log->texts();
    // Whether a server list can be set depends on how libcurl was built, so either message passes.
    // The address asked for is numeric and needs no lookup.
    EXPECT_TRUE(has_line(lines, "[HTTP] DNS server list set to '127.0.0.1'") ||
                has_line_starting(lines, "[HTTP] Unable to set DNS server list set to '127.0.0.1' (libcurl is "));
}

} // namespace
